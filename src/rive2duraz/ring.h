// The ring of direct neighbours as pure decisions: given the current ring on
// both sides of a node (or of a virtual node), whether a candidate is wanted
// and which neighbours it displaces, in normal and in head/tail mode; how
// far a side is trimmed; which nodes of a list and of the ring are kept.
// The area applies these decisions to its ring sessions, each virtual node
// to its ring tables.
//
// Ids are compared as unsigned big-endian numbers. Sorted lists are largest
// first: on the up side index 0 is the farthest neighbour, on the down side
// the nearest. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rive2duraz {

struct RingChoice {
  bool need = true;            // the candidate is wanted on the ring
  bool leaveHeadTail = false;  // head/tail mode: both sides are long enough now
  bool above = false;          // the candidate lies above self
  // Indexes into the sorted up and down lists of the neighbours to drop,
  // each once, in the order they were chosen.
  std::vector<size_t> dropUp;
  std::vector<size_t> dropDown;
};

// up, down: the two sides sorted largest first; m: the wanted neighbours per
// side. The candidate is neither self nor on the ring.
RingChoice ChooseRingNormal(const std::vector<std::string>& up, const std::vector<std::string>& down,
                            std::string_view self, std::string_view candidate, size_t m);
// Near either end of the id line one side stays short and the long side may
// hold up to 2W (W = (2m - short) / 2) neighbours.
RingChoice ChooseRingHeadTail(const std::vector<std::string>& up, const std::vector<std::string>& down,
                              std::string_view self, std::string_view candidate, size_t m);

// The indexes of the farthest neighbours beyond m on one side of count
// sorted neighbours: the first count-m of the up side, the last of the down.
std::vector<size_t> RingTrim(size_t count, size_t m, bool up);

// Of self, the ring peers and the listed ids (each number once), the m/2
// nearest on each side of self, as 32-byte addresses.
std::vector<std::string> ChooseRingIds(std::string_view self, const std::vector<std::string>& peers,
                                       const std::vector<std::string>& listed, size_t m);

}  // namespace rive2duraz
