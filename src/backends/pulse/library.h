// libpulse, bound at run time: the module must load, and simply find no
// endpoint, on a machine without it. Only the headers are needed to build.
#pragma once

#include <dlfcn.h>
#include <pulse/pulseaudio.h>

#include <mutex>

#define VELORA_PULSE_FUNCTIONS(X)        \
  X(pa_mainloop_new)                     \
  X(pa_mainloop_free)                    \
  X(pa_mainloop_get_api)                 \
  X(pa_mainloop_prepare)                 \
  X(pa_mainloop_poll)                    \
  X(pa_mainloop_dispatch)                \
  X(pa_mainloop_iterate)                 \
  X(pa_mainloop_wakeup)                  \
  X(pa_context_new)                      \
  X(pa_context_unref)                    \
  X(pa_context_connect)                  \
  X(pa_context_disconnect)               \
  X(pa_context_get_state)                \
  X(pa_context_errno)                    \
  X(pa_context_get_server)               \
  X(pa_context_set_state_callback)       \
  X(pa_context_get_server_info)          \
  X(pa_context_get_sink_info_list)       \
  X(pa_context_get_sink_input_info_list) \
  X(pa_context_subscribe)                \
  X(pa_context_set_subscribe_callback)   \
  X(pa_operation_unref)                  \
  X(pa_operation_cancel)                 \
  X(pa_operation_get_state)              \
  X(pa_stream_new)                       \
  X(pa_stream_unref)                     \
  X(pa_stream_connect_record)            \
  X(pa_stream_disconnect)                \
  X(pa_stream_get_state)                 \
  X(pa_stream_set_state_callback)        \
  X(pa_stream_peek)                      \
  X(pa_stream_drop)                      \
  X(pa_stream_cork)                      \
  X(pa_stream_readable_size)             \
  X(pa_stream_get_buffer_attr)           \
  X(pa_stream_set_monitor_stream)        \
  X(pa_stream_set_read_callback)         \
  X(pa_stream_update_timing_info)        \
  X(pa_stream_get_timing_info)           \
  X(pa_channel_map_init_extend)          \
  X(pa_proplist_gets)                    \
  X(pa_frame_size)

struct PulseLibrary {
#define VELORA_PULSE_POINTER(name) decltype(&::name) name;
  VELORA_PULSE_FUNCTIONS(VELORA_PULSE_POINTER)
#undef VELORA_PULSE_POINTER
};

// The bound library, or null when libpulse or one of its functions is
// missing. Loaded once and never unloaded: the watch's threads may still be
// in it at exit.
inline const PulseLibrary* pulseLibrary() {
  static PulseLibrary library;
  static const PulseLibrary* bound = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    bool complete = true;
#define VELORA_PULSE_BIND(name)                                                  \
  library.name = reinterpret_cast<decltype(library.name)>(dlsym(handle, #name)); \
  complete = complete && library.name != nullptr;
    VELORA_PULSE_FUNCTIONS(VELORA_PULSE_BIND)
#undef VELORA_PULSE_BIND
    if (!complete) {
      dlclose(handle);
      return;
    }
    bound = &library;
  });
  return bound;
}
