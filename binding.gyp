{
  "target_defaults": {
    "include_dirs": [
      "<!(node -e \"require('nan')\")",
      "src"
    ],
    "conditions": [
      ["OS=='win'", {
        "win_delay_load_hook": "true",
        "defines": ["_WIN32_WINNT=0x0600", "NOMINMAX"],
        "libraries": ["ole32.lib"],
        "msvs_settings": {
          "VCCLCompilerTool": {
            "WarningLevel": 3,
            "AdditionalOptions": ["/utf-8"]
          }
        }
      }, {
        "sources": [
          "src/platform/posix.cc",
          "src/platform/com.cc",
          "src/platform/scheduler.cc",
          "src/platform/pulse/backend.cc",
          "src/platform/pulse/formats.cc",
          "src/platform/pulse/default_watch.cc"
        ],
        "cflags_cc": ["-Wall", "-Wextra", "-fvisibility=hidden", "-fvisibility-inlines-hidden", "-ffunction-sections", "-fdata-sections"],
        "ldflags": ["-Wl,--version-script=<(module_root_dir)/src/exports.map", "-Wl,--gc-sections"],
        "libraries": ["-ldl", "-lpthread"]
      }]
    ]
  },
  "targets": [
    {
      "target_name": "velora",
      "sources": [
        "src/main.cc",
        "src/capture_control.cc",
        "src/capture_engine.cc",
        "src/device_query.cc",
        "src/frame_converter.cc",
        "src/speakers.cc",
        "src/guids.cc"
      ],
      "conditions": [
        ["OS=='win'", {"libraries": ["avrt.lib"]}]
      ]
    },
    {
      "target_name": "velora_device",
      "defines": ["NAPI_VERSION=8"],
      "sources": [
        "src/device_main.cc",
        "src/device_capture.cc",
        "src/device_query.cc",
        "src/capture_engine.cc",
        "src/frame_converter.cc",
        "src/speakers.cc",
        "src/guids.cc"
      ],
      "conditions": [
        ["OS=='win'", {"libraries": ["avrt.lib"]}]
      ]
    }
  ]
}
