// The device module's part of the streams: their captures, and the
// description of a device that listings and formats share.
#pragma once

#include <nan.h>

#include "device_query.h"

v8::Local<v8::Object> deviceObject(const DeviceFormat& format);
void initCapture(v8::Local<v8::Object> exports);
