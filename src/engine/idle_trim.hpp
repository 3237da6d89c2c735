#pragma once
// Gives memory back to the system once a peak of connections has passed.
// The allocator keeps what connections freed for reuse, so after a peak the
// process would stay at its peak size for good. Returned pages cost a page
// fault each when taken again, so memory is returned only after the open
// connections have fallen to half of their peak or less, by a margin worth
// it: steady traffic, however busy, never trims.

namespace qm {

class TrimPolicy {
 public:
  // A drop smaller than this is not worth a trim.
  static constexpr int kMinDrop = 256;
  // Samples in a row that must see the drop: an ended connection's memory
  // is freed up to a second or so after its count (a pending second-later
  // call holds it), and a trim before that would miss it.
  static constexpr int kSettled = 3;

  // Takes the number of connections open now and the most open at once
  // since the previous sample, sampled at a steady pace; true when the
  // allocator should return its free memory now.
  bool sample(int open, int peak);

 private:
  int high_ = 0;     // the most open since the last trim
  int settled_ = 0;  // samples in a row that saw the drop
};

// Samples the open connections once a second on a thread of its own, for the
// life of the process, and trims the allocator when the policy says so. A
// trim walks every arena under its lock, so it stays off the workers.
void startIdleTrim();

}  // namespace qm
