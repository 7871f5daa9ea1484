// The device module's part of the streams: their captures, and the
// description of a device and of a failed step that listings, formats and
// captures share.
#pragma once

#include <node_api.h>

#include "engine/device_query.h"

napi_value deviceObject(napi_env env, const DeviceFormat& format);
// { step, hr, kind }: the step that failed, its HRESULT and what that means
// (failure.h).
napi_value failureObject(napi_env env, HRESULT hr, const char* step);
bool initCapture(napi_env env, napi_value exports);
