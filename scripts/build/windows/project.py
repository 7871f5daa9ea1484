"""What node-gyp on Windows makes of binding.gyp, for one of its targets.

Runs node-gyp's own gyp with its Visual Studio generator, set up as
`node-gyp configure --nodedir=NODEDIR --arch=ARCH` sets it up on Windows, and
reads the Release configuration of the target's generated project.

  project.py ARCH NODEDIR [--target NAME] [--check]
      prints the project's facts, one per line: source=, define=, include=,
      library=, own_library=, delayload=, option=, machine=, dependency= (the
      static libraries of binding.gyp it links); with --check, also checks
      them for what every addon needs (or, for a static library, what its
      sources must not be)

ARCH is ia32 or x64; NODEDIR holds include/node (node.h, common.gypi,
config.gypi) of the Node to build for; NAME is a target_name of binding.gyp
(default velora). own_library= are the libraries binding.gyp itself names
for the target, without node-gyp's defaults. Run from anywhere; needs the
project's npm dependencies (node-gyp, nan).
"""
import argparse
import io
import json
import os
import re
import sys
import tempfile
import xml.etree.ElementTree as ET

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
NODE_GYP = os.path.join(REPO, "node_modules", "node-gyp")
MSBUILD = "{http://schemas.microsoft.com/developer/msbuild/2003}"
SDK_VERSION = "10.0.22621.0"
PLATFORMS = {"ia32": ("Win32", "MachineX86"), "x64": ("x64", "MachineX64")}


def config_gypi(nodedir, arch, path):
    """node-gyp's config.gypi: the headers' own, with the build's settings."""
    with open(os.path.join(nodedir, "include", "node", "config.gypi")) as f:
        text = f.read()
    # As node-gyp reads it: comments out, joined strings, JSON quotes.
    text = re.sub(r"#.*", "", text)
    text = re.sub(r"'$\s+'", "", text, flags=re.M)
    config = json.loads(text.replace("'", '"'))
    defaults = config.setdefault("target_defaults", {})
    for key in ("cflags", "defines", "include_dirs", "libraries"):
        defaults[key] = []
    defaults["default_configuration"] = "Release"
    defaults["msvs_windows_target_platform_version"] = SDK_VERSION
    variables = config.setdefault("variables", {})
    variables.update(target_arch=arch, nodedir=nodedir, standalone_static_library=1)
    # As on Windows, where node-gyp builds with MSVC whatever built Node.
    if variables.get("clang") == 1:
        variables["clang"] = 0
    with open(path, "w") as f:
        json.dump(config, f, default=lambda v: str(v).lower() if isinstance(v, bool) else v)


def run_gyp(args, out):
    """gyp's msvs generator on binding.gyp, its projects written into OUT."""
    pylib = os.path.join(NODE_GYP, "gyp", "pylib")
    if pylib not in sys.path:
        sys.path.insert(0, pylib)
    import gyp
    import gyp.easy_xml

    # gyp hands str to a binary file when the locale's encoding is UTF-8 (it
    # expects a Windows code page there); write its XML as text instead.
    def write_xml(content, path, encoding="utf-8", pretty=False, win32=False):
        with open(path, "w", encoding=encoding) as f:
            f.write(gyp.easy_xml.XmlToString(content, encoding, pretty))

    gyp.easy_xml.WriteXmlIfChanged = write_xml
    cwd, stdout = os.getcwd(), sys.stdout
    # gyp talks on stdout, which carries the facts; its warnings about
    # Windows paths that do not exist here are noise.
    log = sys.stdout = io.StringIO()
    os.chdir(REPO)
    try:
        rc = gyp.main(["binding.gyp", "-f", "msvs", "-G", "msvs_version=2022", "-Dmodule_root_dir=" + REPO,
                       "--depth=.", "--no-parallel", "--generator-output", out, "-Goutput_dir=."] + args)
    finally:
        os.chdir(cwd)
        sys.stdout = stdout
    if rc != 0:
        sys.exit("%sproject.py: gyp failed" % log.getvalue())


def project_of(out, target):
    project = os.path.join(out, target + ".vcxproj")
    if not os.path.exists(project):
        names = sorted(f[: -len(".vcxproj")] for f in os.listdir(out) if f.endswith(".vcxproj"))
        sys.exit("project.py: binding.gyp has no target %r (targets: %s)" % (target, ", ".join(names)))
    return project


def generate(arch, nodedir, out):
    """The projects as node-gyp makes them, and as binding.gyp alone makes
    them (under OUT/own), whose libraries are the targets' own."""
    config = os.path.join(out, "config.gypi")
    config_gypi(nodedir, arch, config)
    run_gyp([
        "-I", config, "-I", os.path.join(NODE_GYP, "addon.gypi"),
        "-I", os.path.join(nodedir, "include", "node", "common.gypi"),
        "-Dlibrary=shared_library", "-Dvisibility=default",
        "-Dnode_root_dir=" + nodedir, "-Dnode_gyp_dir=" + NODE_GYP,
        "-Dnode_lib_file=node.lib", "-Dnode_engine=v8",
    ], out)
    # Of node-gyp's defaults only what gyp needs to make a project at all.
    own = os.path.join(out, "own")
    os.mkdir(own)
    defaults = os.path.join(own, "defaults.gypi")
    release = {"msvs_configuration_platform": PLATFORMS[arch][0]}
    with open(defaults, "w") as f:
        json.dump({"target_defaults": {
            "type": "loadable_module", "default_configuration": "Release", "configurations": {"Release": release},
            "msvs_windows_target_platform_version": SDK_VERSION}}, f)
    run_gyp(["-I", defaults, "-Dtarget_arch=" + arch, "-Dnode_engine=v8"], own)
    return own


def split(text, sep=";"):
    """MSBuild's list, without the inherited-value placeholders."""
    items = [v for v in (text or "").split(sep) if v and not v.startswith("%(")]
    return [v[1:-1] if len(v) > 1 and v[0] == v[-1] == '"' else v for v in items]


def release_values(project, arch):
    """The project's root element, and a reader of its Release settings by
    path of elements (e.g. Link/AdditionalDependencies)."""
    cond = "'$(Configuration)|$(Platform)'=='Release|%s'" % PLATFORMS[arch][0]
    root = ET.parse(project).getroot()
    group = next(g for g in root.iter(MSBUILD + "ItemDefinitionGroup") if g.get("Condition") == cond)

    def values(tag):
        node = group.find("/".join(MSBUILD + t for t in tag.split("/")))
        return node.text if node is not None else ""

    return root, values


def facts(project, own_project, arch):
    """The Release settings of one platform, with paths made absolute POSIX ones."""
    root, values = release_values(project, arch)
    base = os.path.dirname(project)

    def path(p):
        p = p.replace("\\", "/")
        return os.path.normpath(p if os.path.isabs(p) else os.path.join(base, p))

    return {
        "source": [path(i.get("Include")) for i in root.iter(MSBUILD + "ClCompile") if i.get("Include")],
        "define": [d.replace("&quot;", '"') for d in split(values("ClCompile/PreprocessorDefinitions"))],
        "include": [path(p) for p in split(values("ClCompile/AdditionalIncludeDirectories"))],
        "library": split(values("Link/AdditionalDependencies")),
        "own_library": split(release_values(own_project, arch)[1]("Link/AdditionalDependencies")),
        "delayload": split(values("Link/DelayLoadDLLs")),
        # MSBuild passes the language standard before the other options.
        "option": [re.sub(r"^stdcpp", "/std:c++", v) for v in split(values("ClCompile/LanguageStandard"))]
        + split(values("ClCompile/AdditionalOptions"), None),
        "machine": [values("Link/TargetMachine")],
        "dependency": [os.path.basename(i.get("Include"))[: -len(".vcxproj")]
                       for i in root.iter(MSBUILD + "ProjectReference") if i.get("Include")],
        "type": [values("../PropertyGroup/ConfigurationType") or configuration_type(root)],
    }


def configuration_type(root):
    """Application, DynamicLibrary or StaticLibrary."""
    node = next(root.iter(MSBUILD + "ConfigurationType"), None)
    return node.text if node is not None else ""


def check(f, arch):
    """What a Windows user's build must get from binding.gyp, beyond what
    compiling and linking the same sources here already shows."""
    problems = []
    # What stands in for Windows elsewhere; on Windows the SDK is the platform.
    stand_in_dirs = [os.path.join(REPO, "src", d) + os.sep for d in ("platform/posix", "backends")]
    stand_ins = [s for s in f["source"] if any(s.startswith(d) for d in stand_in_dirs)]
    if stand_ins:
        problems.append("sources that stand in for Windows are compiled: " + ", ".join(stand_ins))
    if f["type"] == ["StaticLibrary"]:
        return problems
    names = [os.path.basename(s) for s in f["source"]]
    if "win_delay_load_hook.cc" not in names:
        problems.append("the delay-load hook (win_delay_load_hook.cc) is not compiled")
    if f["delayload"] != ["node.exe"]:
        problems.append("the delayed imports are %s, not node.exe alone" % f["delayload"])
    for define in ('HOST_BINARY="node.exe"', "BUILDING_NODE_EXTENSION"):
        if define not in f["define"]:
            problems.append(define + " is not defined")
    if f["machine"] != [PLATFORMS[arch][1]]:
        problems.append("the target machine is %s, not %s" % (f["machine"], PLATFORMS[arch][1]))
    return problems


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("arch", choices=sorted(PLATFORMS))
    parser.add_argument("nodedir")
    parser.add_argument("--target", default="velora")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="velora-gyp-") as out:
        own = generate(args.arch, os.path.abspath(args.nodedir), out)
        f = facts(project_of(out, args.target), project_of(own, args.target), args.arch)
    for key, items in f.items():
        for item in items:
            print("%s=%s" % (key, item))
    problems = check(f, args.arch) if args.check else []
    for p in problems:
        print("project.py: %s %s project: %s" % (args.target, args.arch, p), file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
