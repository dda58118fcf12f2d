// The shell's tests drive the page through the bridge from here on.
window.received = [];
window.loaded = true;
