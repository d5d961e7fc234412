#pragma once
// How a program that has undone everything of its own leaves. On Windows the process is ended
// without the runtime's unloading: MinGW's thread library can hang there for good (libstdc++'s
// pthread_key_delete waiting on its key lock) once a thread that used Qt SQL has come and gone, as
// the store's do; seen under Wine in about one run in four of a station with a store, after every
// record was delivered and the summary printed. Nothing of ours is left to do by then: files are
// flushed and closed, threads joined, and the standard streams are flushed here first.
//
//   int main(int argc, char *argv[]) { return ostra::EndProcess(Run(argc, argv)); }

namespace ostra {

// Returns `status` (POSIX), or does not return (Windows).
int EndProcess(int status);

} // namespace ostra
