#pragma once

// What of its mapped files a process holds in memory, and handing that back: the libraries the web
// views bring (WebKit, JavaScriptCore, the GL driver and the compiler it opens) stay loaded once
// the views are gone, as their GLib types and threads can't be unloaded, but the pages of their
// files that are in memory can leave the process, to be read again on the next touch.

#include <cstdint>
#include <set>
#include <string>

namespace tessaryn::ui {

// The files this process maps now (its program, its libraries, ...), by path.
std::set<std::string> mapped_files();

// For every file mapped now and not in `before`: its pages are reclaimed where only this process
// maps them, and, in mappings that can't be written, the file's pages leave the process where
// another maps them too (a web process, the display server's GL driver); the pages that are the
// process's own copies (relocated data) stay, as does everything of writable mappings that another
// process maps. Gives the bytes of the mappings asked about.
std::uintptr_t hand_back_files_mapped_since(const std::set<std::string>& before);

}  // namespace tessaryn::ui
