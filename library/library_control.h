// Library control: rebuilding and resetting the library file, and the
// library service the core's job thread and shutdown call.
//
// These are control operations of the shell: they keep no lock of their own
// and must not overlap each other or a network service that is running.
#pragma once

namespace library {

// Stops a running library job, recreates files.db (empty, marked) and starts
// the scan-all job. 1 when the job was started; kLibraryCannotBeMade when
// the file could not be recreated (a folder in its place, a read-only
// library folder); -1 when a job is running again or there is no shared
// folder (the job-status hook is then called with no path, status 1 and
// then 3).
inline constexpr int kLibraryCannotBeMade = -2;
int RebuildLibrary();

// Stops a running library job, empties the shared-folder list and recreates
// files.db. 1 when the new file is ready, -1 on failure.
int ResetLibrary();

// Registers the library's job bodies and shutdown with the core (once; later
// calls do nothing). Close() stores the update counter and closes the file.
void InstallLibraryService();

}  // namespace library
