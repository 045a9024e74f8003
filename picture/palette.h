// The close-colours rule of palette pictures: a changed index must not move
// its pixel's colour visibly, so only indices whose palette group holds
// close colours carry.
#pragma once

#include <cstdint>

// Group g (indices g * 2^n .. g * 2^n + 2^n - 1) is usable when on each of
// red, green and blue its colours lie within this many levels, so a changed
// index moves a pixel by at most that much.
inline constexpr int CLOSE_LEVELS = 24;

// Marks the usable groups of a palette of npalette colours for n bits;
// alpha, when not null, is every colour's opacity, which must be close as
// well and never zero (a group of entries past the palette is not usable).
void usablegroups(const uint8_t (*rgb)[3], const uint8_t* alpha, int npalette, int n, bool usable[256]);

// Every group usable: pictures without the rule.
void allgroups(bool usable[256]);
