// The few Node-API steps the device module repeats: plain values, fields of
// plain objects, options read off an object, and errors thrown. A failed
// step leaves an exception pending, which the script gets on return.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace js {

inline napi_value number(napi_env env, double value) {
  napi_value out = nullptr;
  napi_create_double(env, value, &out);
  return out;
}

inline napi_value boolean(napi_env env, bool value) {
  napi_value out = nullptr;
  napi_get_boolean(env, value, &out);
  return out;
}

inline napi_value string(napi_env env, const std::string& text) {
  napi_value out = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &out);
  return out;
}

inline napi_value null(napi_env env) {
  napi_value out = nullptr;
  napi_get_null(env, &out);
  return out;
}

inline napi_value object(napi_env env) {
  napi_value out = nullptr;
  napi_create_object(env, &out);
  return out;
}

inline napi_value numbers(napi_env env, const std::vector<uint32_t>& values) {
  napi_value array = nullptr;
  napi_create_array_with_length(env, values.size(), &array);
  for (size_t i = 0; i < values.size(); ++i)
    napi_set_element(env, array, static_cast<uint32_t>(i), number(env, values[i]));
  return array;
}

inline void set(napi_env env, napi_value object, const char* key, napi_value value) {
  napi_set_named_property(env, object, key, value);
}

inline napi_valuetype typeOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return type;
}

inline napi_value field(napi_env env, napi_value object, const char* key) {
  napi_value value = nullptr;
  napi_get_named_property(env, object, key, &value);
  return value;
}

// Whole: a NUL inside is part of the string, not its end. Empty for a
// value that is not a string.
inline std::string stringOf(napi_env env, napi_value value) {
  size_t length = 0;
  if (!value || typeOf(env, value) != napi_string ||
      napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok)
    return std::string();
  std::string text(length, '\0');
  napi_get_value_string_utf8(env, value, &text[0], length + 1, &length);
  return text;
}

// 0 for a value that is not a number.
inline double numberOf(napi_env env, napi_value value) {
  double out = 0;
  if (value && typeOf(env, value) == napi_number) napi_get_value_double(env, value, &out);
  return out;
}

// JavaScript's truthiness.
inline bool truthy(napi_env env, napi_value value) {
  napi_value coerced = nullptr;
  bool out = false;
  if (value && napi_coerce_to_bool(env, value, &coerced) == napi_ok) napi_get_value_bool(env, coerced, &out);
  return out;
}

// The call's receiver and up to N arguments, undefined where not given.
template <size_t N>
struct Args {
  Args(napi_env env, napi_callback_info info) {
    size_t count = N;
    napi_get_cb_info(env, info, &count, argv, &self, &data);
    given = count;
  }
  napi_value argv[N > 0 ? N : 1] = {};
  napi_value self = nullptr;
  void* data = nullptr;
  size_t given = 0;
};

inline napi_value throwError(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}
inline napi_value throwTypeError(napi_env env, const char* message) {
  napi_throw_type_error(env, nullptr, message);
  return nullptr;
}
inline napi_value throwRangeError(napi_env env, const char* message) {
  napi_throw_range_error(env, nullptr, message);
  return nullptr;
}

inline bool isConstructCall(napi_env env, napi_callback_info info) {
  napi_value target = nullptr;
  return napi_get_new_target(env, info, &target) == napi_ok && target != nullptr;
}

// A strong reference's value; null once it is gone.
inline napi_value valueOf(napi_env env, napi_ref ref) {
  napi_value value = nullptr;
  if (ref) napi_get_reference_value(env, ref, &value);
  return value;
}

inline void drop(napi_env env, napi_ref* ref) {
  if (*ref) napi_delete_reference(env, *ref);
  *ref = nullptr;
}

}  // namespace js
