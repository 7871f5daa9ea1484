{
  "targets": [
    {
      "target_name": "velora",
      "sources": [
        "src/main.cc",
        "src/capture_engine.cc"
      ],
      "include_dirs": [
        "<!(node -e \"require('nan')\")",
        "src"
      ],
      "conditions": [
        ["OS=='win'", {
          "sources": ["src/platform/windows.cc"],
          "libraries": ["ole32.lib", "avrt.lib"]
        }, {
          "sources": ["src/platform/posix.cc", "src/platform/pulse.cc"],
          "cflags_cc": ["-std=c++17", "-Wall", "-Wextra"],
          "libraries": ["-ldl", "-lpthread"]
        }]
      ]
    }
  ]
}
