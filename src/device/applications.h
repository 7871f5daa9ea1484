// The device module's part of what plays: the listing as script values, and
// the watch of what plays and of the playback devices.
//   new ChangeWatch(callback) -> { close() }; callback() after each change
//                                of what plays or of the devices
#pragma once

#include <node_api.h>

#include <vector>

#include "engine/app_query.h"

// [{ pid, name, binary, streams: [{ id, name, device }] }]
napi_value applicationsArray(napi_env env, const std::vector<ApplicationInfo>& applications);
bool initChangeWatch(napi_env env, napi_value exports);
