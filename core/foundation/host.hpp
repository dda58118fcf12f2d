#pragma once

// Host helpers: the home folder, programs on PATH, the host name, and texts with the home folder
// shown as "~". The machine id is in platform/machine_id.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vurn_core {

// Opens the null device on each of the standard descriptors 0, 1 and 2 that is closed (a program
// started with them closed would otherwise find its first files there, and stray output with
// them). Called first thing in `main`.
void open_closed_standard_descriptors() noexcept;

// The C library's allocator keeps a few freed blocks of each size per thread (7) for that thread's
// next allocations; past them a block goes back to the shared heap, which costs several times as
// much both ways. A server that moves many requests on in one turn of its loop frees far more
// blocks of a size at a time than that, so with many connections open most of its allocations
// took the slow road. The cache's depth is read only as a program starts, from GLIBC_TUNABLES.
//
// The GLIBC_TUNABLES value for a start with the deeper cache (256 blocks of each size), or nothing
// when `current` names the cache's depth already (the user's own choice, or ours).
std::optional<std::string> tunables_with_deeper_malloc_cache(std::optional<std::string_view> current);
// Starts the program again (/proc/self/exe with `argv`) with the deeper cache, unless it has it.
// In the start that follows, it puts GLIBC_TUNABLES back as it was, so that the programs this one
// starts see the environment it was given, and takes the process name the first start had (not
// "exe"), so that ps, pgrep and a system monitor still show the program's own. Returns when no new start is due,
// or when it failed (the program then goes on with the cache it has). Call it first thing, before any thread.
void start_with_deeper_malloc_cache(char** argv);

// The C library's allocator lets two thresholds follow the program: once it frees a large block it
// serves blocks up to that size from its heaps and keeps up to twice that free at the top of each
// heap, where no trim reaches in a thread's heap. A server that built a large request's value on
// each of its threads in turn then holds tens of MiB a thread that it no longer uses. Fixed
// thresholds (4 MiB both) give a heap's top back once it is that large. Left as they are where
// the environment sets either (GLIBC_TUNABLES, MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_).
// Call it first thing, before any thread.
void fix_allocator_thresholds() noexcept;
// For a short command that holds a few large texts at a time (an app's file as a connect or a
// disconnect reads, edits and writes it): blocks of 256 KiB or more get mappings of their own,
// each given back to the system once freed, so that what one step freed does not stay resident
// beside what the next step takes. Left as it is where the environment sets the thresholds.
void map_large_blocks_apart() noexcept;
// Gives the allocator's free pages back to the system, those between blocks still in use too,
// and the main heap's free top.
void give_back_free_memory() noexcept;
// For a rare job that takes and frees megabytes on several threads (a program's output of a
// megabyte, read on a thread of its own, parsed and written out on another): while one lives, the
// free top of any thread's heap goes back to the system as the free that makes it pass 128 KiB
// (glibc's default) comes, rather than past the 4 MiB kept for the serving path, where a thread's
// heap that outlives such a job would otherwise keep what the job took for the process's life;
// and no heap keeps a pad of its top's pages. At the end of each, the small blocks its thread
// keeps go back to the C library (give_back_blocks_here); at the end of the last, every free page
// goes back to the system (give_back_free_memory).
class GivingBackMemory {
 public:
  GivingBackMemory() noexcept;
  ~GivingBackMemory();
  GivingBackMemory(const GivingBackMemory&) = delete;
  GivingBackMemory& operator=(const GivingBackMemory&) = delete;
};

// HOME when set and not empty, else the password-database entry's home folder; may be none.
std::optional<std::filesystem::path> home_dir();

// True when a regular file named `program` stands in a folder of PATH (executable bits are not
// checked; empty PATH pieces are skipped).
bool find_on_path(std::string_view program);

// Whether the text is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;
// Whether the text holds a control character: U+0000 to U+001F, U+007F, or (as UTF-8) U+0080 to
// U+009F.
bool has_control_character(std::string_view s) noexcept;
// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// Trims Unicode white space at both ends.
std::string trim_unicode_space(std::string_view s);
// The same as a view into `s`.
std::string_view trim_unicode_space_view(std::string_view s);
// Equal when ASCII letters are compared without their case (other bytes compare as they are).
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
// `s` without the spaces and tabs at either end, as a view into it.
std::string_view trim_blanks(std::string_view s) noexcept;
// The pieces between runs of Unicode white space, joined by one space (so also trimmed).
std::string collapse_unicode_space(std::string_view s);

// The host name, when the system gives a non-empty UTF-8 one.
std::optional<std::string> host_name();

// Whether two paths name one place as written: the same text, or the same once lexically normal
// ("a/./b" and "a//b" are "a/b"); links are not followed.
bool same_lexical_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The path as text with the home folder shown as "~" (compared component by component; the home
// folder itself gives "~/").
std::string display_path(const std::filesystem::path& path);
std::string display_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// Every occurrence of the home folder's text replaced by "~" (a plain text replacement).
std::string hide_home_in_text(std::string_view text);
std::string hide_home_in_text(std::string_view text, const std::optional<std::filesystem::path>& home);

}  // namespace vurn_core
