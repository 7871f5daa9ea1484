{
  "target_defaults": {
    "include_dirs": ["src"],
    "conditions": [
      ["OS=='win'", {
        "defines": ["_WIN32_WINNT=0x0600", "NOMINMAX"],
        "msvs_settings": {
          "VCCLCompilerTool": {
            "WarningLevel": 3,
            "AdditionalOptions": ["/utf-8"]
          }
        }
      }, {
        "cflags_cc": ["-Wall", "-Wextra", "-fvisibility=hidden", "-fvisibility-inlines-hidden", "-ffunction-sections", "-fdata-sections"]
      }]
    ]
  },
  "targets": [
    {
      "target_name": "velora_engine",
      "type": "static_library",
      "win_delay_load_hook": "false",
      "sources": [
        "src/engine/app_query.cc",
        "src/engine/capture_run.cc",
        "src/engine/device_query.cc",
        "src/engine/frame_converter.cc",
        "src/engine/process_loopback.cc",
        "src/engine/session_watch.cc",
        "src/engine/speakers.cc",
        "src/platform/guids.cc"
      ],
      "conditions": [
        ["OS!='win'", {
          "sources": [
            "src/platform/posix/posix.cc",
            "src/platform/posix/com.cc",
            "src/platform/posix/scheduler.cc",
            "src/backends/pulse/backend.cc",
            "src/backends/pulse/formats.cc",
            "src/backends/pulse/default_watch.cc",
            "src/backends/pulse/lane_mixer.cc",
            "src/backends/pulse/players.cc",
            "src/backends/pulse/process_loopback.cc",
            "src/backends/pulse/sessions.cc"
          ]
        }]
      ]
    },
    {
      "target_name": "velora",
      "dependencies": ["velora_engine"],
      "include_dirs": ["<!(node -e \"require('nan')\")"],
      "sources": [
        "src/class/module.cc",
        "src/class/capture_control.cc"
      ],
      "conditions": [
        ["OS=='win'", {
          "win_delay_load_hook": "true",
          "libraries": ["ole32.lib", "avrt.lib"]
        }, {
          "ldflags": ["-Wl,--version-script=<(module_root_dir)/src/exports.map", "-Wl,--gc-sections"],
          "libraries": ["-ldl", "-lpthread"]
        }]
      ]
    },
    {
      "target_name": "velora_device",
      "dependencies": ["velora_engine"],
      "defines": ["NAPI_VERSION=8"],
      "sources": [
        "src/device/module.cc",
        "src/device/applications.cc",
        "src/device/stream_capture.cc"
      ],
      "conditions": [
        ["OS=='win'", {
          "win_delay_load_hook": "true",
          "libraries": ["ole32.lib", "avrt.lib"]
        }, {
          "ldflags": ["-Wl,--version-script=<(module_root_dir)/src/exports.map", "-Wl,--gc-sections"],
          "libraries": ["-ldl", "-lpthread"]
        }]
      ]
    }
  ]
}
