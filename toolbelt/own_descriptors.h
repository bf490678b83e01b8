// The process's own descriptors, as a path can name them (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N and the like), and which of them the process
// was started with.
//
// A name such as /dev/fd/7 is only the caller's to give for a descriptor it
// handed over: one the process opened itself (a socket to a peer, a lock)
// must never be written or read through such a name. NoteStartDescriptors
// remembers the descriptors open when it runs, which main does first of all.
//
// Thread contract: NoteStartDescriptors is called once, before any other
// thread starts; the rest from any thread afterwards.
#pragma once

#include <optional>
#include <string>

namespace toolbelt {

void NoteStartDescriptors();

// OpenAtStart: whether fd was open when NoteStartDescriptors ran (every
// descriptor counts when it never ran, as in a test of a library).
bool OpenAtStart(int fd);

// OwnDescriptorNamed: the descriptor that path names when it is one of the
// names the system gives the process's own descriptors, however it is spelt
// (`//dev/stdout`, `/dev/./fd/1`).
std::optional<int> OwnDescriptorNamed(const std::string& path);

}  // namespace toolbelt
