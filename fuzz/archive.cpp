// The engine archive unpackers over zip and tar.gz bytes: whatever they accept or refuse, nothing
// lands outside the destination and no link in it leads outside. The first byte picks the format
// (bit 0: zip) and the operation (bit 1: the flattening one).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz.hpp"
#include "core/store/archive.hpp"

namespace fs = std::filesystem;

namespace {

// One sandbox per process: <tmp>/vurn-fuzz-archive-XXXXXX/outer/{engine.zip, dest/}.
const fs::path& sandbox() {
  static const fs::path dir = vurn_fuzz::own_temp_folder("vurn-fuzz-archive-");
  return dir;
}

// Where the link at `p` leads, resolved the way the system would (missing parts as written).
bool leads_inside(const fs::path& p, const fs::path& root) {
  std::error_code ec;
  fs::path to = fs::weakly_canonical(p, ec);
  if (ec) return true;  // a loop or a name too long leads nowhere
  auto rel = to.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

void check_nothing_escaped(const fs::path& outer, const fs::path& archive, const fs::path& dest) {
  for (const auto& e : fs::directory_iterator(sandbox())) {
    if (e.path() != outer) vurn_fuzz::fault("a file beside the unpack's folder", e.path().native());
  }
  for (const auto& e : fs::directory_iterator(outer)) {
    if (e.path() != archive && e.path() != dest)
      vurn_fuzz::fault("a file beside the destination", e.path().native());
  }
  fs::path root = fs::canonical(dest);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink() && !leads_inside(it->path(), root)) {
      vurn_fuzz::fault("a link leading outside the destination", it->path().native(),
                       fs::read_symlink(it->path()).native());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  bool zip = data[0] & 1, flat = data[0] & 2;
  fs::path outer = sandbox() / "outer";
  fs::remove_all(outer);
  fs::create_directories(outer);
  fs::path archive = outer / (zip ? "engine.zip" : "engine.tar.gz");
  fs::path dest = outer / "dest";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto r = flat ? vurn_core::store::extract_all_flat(archive, dest)
                : vurn_core::store::unpack_artifact_zip(archive, dest);
  if (!r && r.error().text().empty()) vurn_fuzz::fault("a failure without a text");
  check_nothing_escaped(outer, archive, dest);
  return 0;
}
