// The device module's part of the streams: their captures, and the
// description of a device and of a failed step that listings, formats and
// captures share.
#pragma once

#include <nan.h>

#include "device_query.h"

v8::Local<v8::Object> deviceObject(const DeviceFormat& format);
// { step, hr }: the step that failed and its HRESULT.
v8::Local<v8::Object> failureObject(HRESULT hr, const char* step);
void initCapture(v8::Local<v8::Object> exports);
