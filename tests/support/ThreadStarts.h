// Counts the threads each thread starts, for tests that show a turn of the owner's thread
// starts none (a queue, a receiver or a decoder started there costs the turn a clone).
//
// Linking this in puts a pthread_create of our own in front of the C library's: it counts the
// call on the calling thread and passes it on. Only test programs that call
// threadsStartedHere() link it (it is kept out of the unity batches for that).
#pragma once

namespace velmora::test {

/// How many threads the calling thread has started so far (pthread_create calls, also through
/// std::thread and Qt).
int threadsStartedHere();

} // namespace velmora::test
