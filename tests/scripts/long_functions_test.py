#!/usr/bin/env python3
"""scripts/long-functions on small made-up sources: which braces open a function, where each
function starts and ends, and the limit's edge.
  long_functions_test.py <repository top> <scratch folder>"""
import os
import subprocess
import sys

top, scratch = sys.argv[1], sys.argv[2]
work = os.path.join(scratch, "long_functions")
os.makedirs(work, exist_ok=True)
script = os.path.join(top, "scripts", "long-functions")


def body(n):
    return "".join(f"  x += {i};\n" for i in range(n))


# (source, limit, the lines the script prints, with FILE for the source's path)
CASES = [
    # A function of exactly the limit passes; one line more does not.
    ("int f(int x) {\n" + body(117) + "  return x;\n}\n", 120, []),
    ("int f(int x) {\n" + body(118) + "  return x;\n}\n", 120, ["FILE:1: f is 121 lines"]),
    # The signature's first line starts it, however the parameters wrap.
    ("\n\nstd::string\nA::name(int a,\n        int b) const {\n" + body(3) + "}\n", 5, ["FILE:3: A::name is 7 lines"]),
    # A constructor's initializers belong to it; its name is the class's.
    ("Thing::Thing(int a) : a_(a), b_{a} {\n" + body(4) + "}\n", 3, ["FILE:1: Thing::Thing is 6 lines"]),
    # Namespaces, classes and enums are no functions; methods in a class are.
    ("namespace n {\nstruct S {\n  enum class E { A, B };\n  int m() {\n" + body(4) + "  }\n};\n}  // namespace n\n",
     3, ["FILE:4: m is 6 lines"]),
    # Braces in comments, strings, characters and raw strings don't count; nor do lambdas and
    # blocks inside a function.
    ("void g() {\n  // }\n  /* { */\n  auto s = \"}\";\n  char c = '{';\n  auto r = R\"js(}})js\";\n"
     "  auto l = [] {\n    return 1;\n  };\n  if (c) {\n  }\n}\nint h() { return 1; }\n", 5,
     ["FILE:1: g is 12 lines"]),
    # A field list (a lambda at namespace scope) counts as a function of its own; a braced
    # initializer does not.
    ("constexpr auto kFields = [](auto& f, auto& r) {\n" + body(4) + "};\nconst int kList[] = {\n1,\n2,\n3,\n4,\n5,\n};\n",
     3, ["FILE:1: lambda is 6 lines"]),
    # Control statements at file scope can't happen, but a macro line with braces is no function.
    ("#define BLOCK(x) { x; }\nint k() {\n  return 0;\n}\n", 1, ["FILE:2: k is 3 lines"]),
]

failures = 0
for i, (source, limit, want) in enumerate(CASES):
    path = os.path.join(work, f"case{i}.cpp")
    with open(path, "w") as f:
        f.write(source)
    run = subprocess.run([sys.executable, script, "--limit", str(limit), path], capture_output=True, text=True)
    # Inside the repository the script names a file by its path from the top.
    shown = os.path.relpath(path, top) if os.path.abspath(path).startswith(os.path.abspath(top) + os.sep) else path
    got = [line.replace(shown, "FILE") for line in run.stdout.splitlines()]
    if got != want or run.returncode != (1 if want else 0):
        print(f"FAILED case {i}: exit {run.returncode}, got {got}, want {want}\n{run.stderr}")
        failures += 1
if failures:
    sys.exit(1)
print(f"long-functions: all {len(CASES)} cases as expected")
