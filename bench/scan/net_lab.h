// Network isolation for the benchmark: the process's own private network
// namespace, so nothing it sends can reach the machine's interfaces. The
// second host it measures from is a testing_support::ClientHost (a veth
// pair to a namespace of its own). Needs root and the `ip` program.
#pragma once

namespace bench {

// Moves the whole process into a fresh network namespace with loopback up.
// Call before any thread starts. False (with a message on standard error)
// when the system refuses; the caller must then not open any socket.
bool EnterPrivateNetwork();

}  // namespace bench
