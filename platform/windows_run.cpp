// The Windows host's run: its start, its end (every stream closed, standard
// output flushed) and local time.
#include <cstdlib>

#include "platform/host_exit.h"
#include "platform/windows_host.h"

// The C run-time would otherwise be free to expand "*" and "?" in the
// arguments; the archive name is taken as given.
extern "C" int _dowildcard;
int _dowildcard = 0;

namespace platform {

namespace {

zone_rule zone{zone_kind::utc, 0};

}  // namespace

civil_time local_time(std::int64_t seconds) {
    // Only the simple TZ forms are understood here; the C run-time's own
    // reading of TZ is narrower still, so anything else is shown as UTC.
    if (zone.kind == zone_kind::host) return utc_time(seconds);
    return zone_time(zone, seconds);
}

void start_run() {
    // A console program must never stop on a dialog box (a drive with no
    // medium, a failed load).
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    output_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output_handle == nullptr) output_handle = INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    output_is_console = GetConsoleMode(output_handle, &mode) != 0;
    output_is_character = GetFileType(output_handle) == FILE_TYPE_CHAR;
    // Kept so that no entry can replace the file the listing goes to.
    if (GetFileType(output_handle) == FILE_TYPE_DISK) {
        output_identity = identity_of_handle(output_handle);
    }
    name_code_page = GetACP();
    zone = parse_zone(std::getenv("TZ"));
}

void end_run(int status) {
    if (is_open(&file_slot)) abandon_file(&file_slot);
    truncate_chain(0);
    if (is_open(&archive_slot)) {
        CloseHandle(archive_slot.handle);
        release(&archive_slot);
    }
    if (!flush_output()) status = 1;
    output_failed = false;
    exit_process(status);
}

}  // namespace platform
