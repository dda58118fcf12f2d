// config-doc-edit [--name SHOWN] [--value] FILE EDITS.json
//
// Applies a list of edits to a configuration document the way the connect engine does and prints
// the result, so that the editor can be compared with other tools and driven by scripts. FILE may
// be missing; its extension decides TOML or JSON; SHOWN stands for the path in messages. EDITS.json
// is a JSON array of {"path": [keys], "value": V} and {"path": [keys], "op": "remove"}, applied in
// order. The rendered text goes to standard output; with --value the document's plain content as
// pretty JSON instead (non-finite floats as null).
//
// Exit codes: 0; 3 for a document that doesn't parse and 4 for a key path that can't be set, each
// with its message on standard error and nothing on standard output; 2 for usage, file or edit-list
// errors.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/connect/doc.hpp"
#include "core/json/json.hpp"

namespace cdoc = vurn_core::connect;
namespace json = vurn_core::json;

namespace {

int usage() {
  std::cerr << "usage: config-doc-edit [--name SHOWN] [--value] FILE EDITS.json\n";
  return 2;
}

// The file's text; none when it does not exist; false on other read errors.
bool read(const std::string& path, std::optional<std::string>& text) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    std::cerr << "config-doc-edit: " << path << " is a folder\n";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return true;
    std::cerr << "config-doc-edit: can't read " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    std::cerr << "config-doc-edit: can't read " << path << "\n";
    return false;
  }
  text = ss.str();
  return true;
}

struct Edit {
  std::vector<std::string> path;
  std::optional<json::Value> value;  // none: remove
};

bool edits_of(const json::Value& list, std::vector<Edit>& out) {
  if (!list.is_array()) return false;
  for (const json::Value& e : list.elements()) {
    if (!e.is_object()) return false;
    const json::Value* path = e.find("path");
    if (!path || !path->is_array()) return false;
    Edit edit;
    for (const json::Value& k : path->elements()) {
      if (!k.is_string()) return false;
      edit.path.emplace_back(k.as_string());
    }
    const json::Value* value = e.find("value");
    const json::Value* op = e.find("op");
    if (value && !op) {
      edit.value = json::plain(*value);
    } else if (op && !value && op->get_string() == std::optional<std::string_view>("remove")) {
    } else {
      return false;
    }
    out.push_back(std::move(edit));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> shown;
  bool print_value = false;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--name" && i + 1 < args.size()) {
      shown = args[++i];
    } else if (args[i] == "--value") {
      print_value = true;
    } else if (args[i].starts_with("--")) {
      return usage();
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.size() != 2) return usage();
  const std::string file = rest[0];
  const std::string path = shown.value_or(file);

  std::optional<std::string> text;
  if (!read(file, text)) return 2;
  std::optional<std::string> edits_text;
  if (!read(rest[1], edits_text)) return 2;
  if (!edits_text) {
    std::cerr << "config-doc-edit: " << rest[1] << " does not exist\n";
    return 2;
  }
  auto list = json::parse(*edits_text);
  std::vector<Edit> edits;
  if (!list || !edits_of(*list, edits)) {
    std::cerr << "config-doc-edit: " << rest[1]
              << " is not a JSON array of {\"path\": [keys], \"value\": V} and {\"path\": [keys], \"op\": \"remove\"}\n";
    return 2;
  }

  auto doc = cdoc::parse_config_doc(text, path);
  if (!doc) {
    std::cerr << doc.error().text() << "\n";
    return 3;
  }
  for (const Edit& e : edits) {
    if (!e.value) {
      doc->remove(e.path);
      continue;
    }
    if (auto r = doc->set(e.path, *e.value); !r) {
      std::cerr << r.error().text() << "\n";
      return 4;
    }
  }
  std::string out = cdoc::render_config_doc(*doc);
  if (print_value) {
    auto value = cdoc::config_doc_value(out, path);
    if (!value) {
      std::cerr << value.error().text() << "\n";
      return 3;
    }
    out = cdoc::pretty_json_text(*value);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 2;
}
