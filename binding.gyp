{
  "targets": [
    {
      "target_name": "velora",
      "sources": [
        "src/main.cc",
        "src/capture_control.cc",
        "src/capture_engine.cc"
      ],
      "include_dirs": [
        "<!(node -e \"require('nan')\")",
        "src"
      ],
      "conditions": [
        ["OS=='win'", {
          "win_delay_load_hook": "true",
          "defines": ["_WIN32_WINNT=0x0600", "NOMINMAX"],
          "libraries": ["ole32.lib", "avrt.lib"],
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
            "src/platform/pulse/backend.cc"
          ],
          "cflags_cc": ["-std=c++17", "-Wall", "-Wextra"],
          "libraries": ["-ldl", "-lpthread"]
        }]
      ]
    }
  ]
}
