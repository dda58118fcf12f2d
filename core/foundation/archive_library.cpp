// libarchive's functions that the unpackers (the store's, the update's) call, forwarded to the library once it is opened, so
// that a process that unpacks nothing never maps it (nor its compression libraries).

#include "core/foundation/archive_library.hpp"

#include <archive.h>
#include <archive_entry.h>

#include "core/foundation/library.hpp"

namespace vurn_core {
namespace {

#define VURN_ARCHIVE_FUNCTIONS(X)                                                                     \
  X(archive*, archive_read_new, (void), ())                                                           \
  X(int, archive_read_free, (archive * a), (a))                                                       \
  X(int, archive_read_support_filter_gzip, (archive * a), (a))                                        \
  X(int, archive_read_support_format_tar, (archive * a), (a))                                         \
  X(int, archive_read_support_format_zip_seekable, (archive * a), (a))                                \
  X(int, archive_read_open_fd, (archive * a, int fd, size_t block), (a, fd, block))                   \
  X(int, archive_read_open_filename, (archive * a, const char* file, size_t block), (a, file, block))  \
  X(la_ssize_t, archive_read_data, (archive * a, void* buf, size_t size), (a, buf, size))             \
  X(int, archive_read_next_header, (archive * a, archive_entry * *e), (a, e))                         \
  X(int, archive_read_data_block, (archive * a, const void** buf, size_t* size, la_int64_t* offset),  \
    (a, buf, size, offset))                                                                           \
  X(archive*, archive_write_disk_new, (void), ())                                                     \
  X(int, archive_write_disk_set_options, (archive * a, int flags), (a, flags))                        \
  X(int, archive_write_header, (archive * a, archive_entry * e), (a, e))                              \
  X(la_ssize_t, archive_write_data_block, (archive * a, const void* buf, size_t size, la_int64_t at), \
    (a, buf, size, at))                                                                               \
  X(int, archive_write_finish_entry, (archive * a), (a))                                              \
  X(int, archive_write_close, (archive * a), (a))                                                     \
  X(int, archive_write_free, (archive * a), (a))                                                      \
  X(int, archive_errno, (archive * a), (a))                                                           \
  X(const char*, archive_error_string, (archive * a), (a))                                            \
  X(__LA_MODE_T, archive_entry_filetype, (archive_entry * e), (e))                                    \
  X(__LA_MODE_T, archive_entry_perm, (archive_entry * e), (e))                                        \
  X(void, archive_entry_set_perm, (archive_entry * e, __LA_MODE_T mode), (e, mode))                   \
  X(const char*, archive_entry_pathname, (archive_entry * e), (e))                                    \
  X(const char*, archive_entry_pathname_utf8, (archive_entry * e), (e))                               \
  X(void, archive_entry_set_pathname, (archive_entry * e, const char* name), (e, name))               \
  X(const char*, archive_entry_hardlink, (archive_entry * e), (e))                                    \
  X(void, archive_entry_set_hardlink, (archive_entry * e, const char* name), (e, name))               \
  X(const char*, archive_entry_symlink, (archive_entry * e), (e))                                     \
  X(la_int64_t, archive_entry_size, (archive_entry * e), (e))                                         \
  X(int, archive_entry_size_is_set, (archive_entry * e), (e))                                         \
  X(void, archive_entry_unset_size, (archive_entry * e), (e))

enum Function { VURN_ARCHIVE_FUNCTIONS(VURN_LIBRARY_INDEX) kFunctions };
constexpr const char* kNames[] = {VURN_ARCHIVE_FUNCTIONS(VURN_LIBRARY_NAME)};

OnDemandLibrary& library() {
  static OnDemandLibrary lib("libarchive.so.13", "libarchive13", "Unpacking engine and model packages", kNames);
  return lib;
}

}  // namespace

const Result<void, CoreError>& open_archive_library() { return library().open(); }

}  // namespace vurn_core

using namespace vurn_core;  // the function indices

VURN_ARCHIVE_FUNCTIONS(VURN_LIBRARY_FORWARD)
