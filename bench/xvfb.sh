# Sourced by the desktop benchmarks: starts Xvfb in a temporary folder ($work), exports its display
# for GTK and WebKitGTK, and stops it and removes the folder when the script ends. Exits 2 (could
# not measure) when Xvfb is missing or does not start.
command -v Xvfb >/dev/null || { echo "could not measure: Xvfb isn't installed (scripts/deps installs it)" >&2; exit 2; }
work=$(mktemp -d)
exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 -nolock 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "could not measure: Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$(head -n1 "$work/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
