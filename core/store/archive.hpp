#pragma once

// Unpacking engine archives (zip, or gzip-compressed tar) into an engine folder.
//
// Two operations:
//  - extract_zip_archive flattens the archive: every regular file lands in the destination under
//    its bare file name (folder structure dropped);
//  - unpack_artifact_zip keeps the folder structure.
// Both choose the format by the archive's file name (".zip" in any case means zip; everything
// else is read as tar.gz), both refuse anything that would land outside the destination and more
// than the byte budget in all, and neither removes the archive or empties the destination first;
// what a refused or failed unpack wrote is removed again. Blocking.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::store {

// What one unpack may write in all, counted as the entries' data arrives: engine builds with
// their GPU runtimes bundled (CUDA's cuBLAS alone is over half a gigabyte, ROCm builds with their
// BLAS kernel libraries run to 3-4 GB) fit twice over, and an archive that claims more is a bomb.
// A refused or failed unpack removes everything it put in the destination.
inline constexpr std::uint64_t kUnpackByteBudget = std::uint64_t{8} << 30;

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
                                            const std::function<bool(std::string_view)>& accept,
                                            std::uint64_t byte_budget = kUnpackByteBudget);

// extract_zip_archive accepting every name, shaped as an Unpacker.
Result<void, CoreError> extract_all_flat(const std::filesystem::path& archive,
                                         const std::filesystem::path& dest);

// Unpacks the archive with its folder structure. Refuses entries whose path leaves `dest`, links
// whose target leaves it, hard links to outside, paths passing through a symbolic link, and
// symbolic links declaring a target longer than 4096 bytes.
Result<void, CoreError> unpack_artifact_zip(const std::filesystem::path& archive,
                                            const std::filesystem::path& dest);
Result<void, CoreError> unpack_artifact_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                            std::uint64_t byte_budget);

}  // namespace vurn_core::store
