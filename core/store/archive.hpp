#pragma once

// Unpacking engine archives (zip, or gzip-compressed tar) into an engine folder.
//
// Two operations:
//  - extract_zip_archive flattens the archive: every regular file lands in the destination under
//    its bare file name (folder structure dropped);
//  - unpack_artifact_zip keeps the folder structure.
// Both choose the format by the archive's file name (".zip" in any case means zip; everything
// else is read as tar.gz), both refuse anything that would land outside the destination, and
// neither removes the archive or empties the destination first. Blocking.

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::store {

// The unpack operation the install step calls: (archive, destination folder).
using Unpacker = Result<void, CoreError> (*)(const std::filesystem::path& archive,
                                             const std::filesystem::path& dest);

// True when the archive's file name says zip: the last "." is not the first character and is
// followed by exactly "zip" in any letter case.
bool is_zip_name(const std::filesystem::path& archive);

// Writes every regular file of the archive straight into `dest` under its bare file name, when
// `accept` says yes to that name. Zip folder entries, zip symbolic links and unsafe zip names are
// skipped; tar links become symbolic links to a bare name in the same folder.
Result<void, CoreError> extract_zip_archive(const std::filesystem::path& archive,
                                            const std::filesystem::path& dest,
                                            const std::function<bool(std::string_view)>& accept);

// extract_zip_archive accepting every name, shaped as an Unpacker.
Result<void, CoreError> extract_all_flat(const std::filesystem::path& archive,
                                         const std::filesystem::path& dest);

// Unpacks the archive with its folder structure. Refuses entries whose path leaves `dest`, links
// whose target leaves it, hard links to outside, paths passing through a symbolic link, and
// symbolic links declaring a target longer than 4096 bytes.
Result<void, CoreError> unpack_artifact_zip(const std::filesystem::path& archive,
                                            const std::filesystem::path& dest);

}  // namespace vurn_core::store
