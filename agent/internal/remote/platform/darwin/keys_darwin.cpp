/*
 * Turns a viewer's key press into what a Mac key event needs, in two lookups. macKeyFor picks a
 * table by the extended flag and gives the Mac key code; modMaskFor then takes that Mac code, not
 * the scan code, and gives the flag if the key is a modifier.
 */
#include "remote/platform/darwin/keys_darwin.h"

namespace remote::darwin {

// By key position (US names); on an ISO Mac keyboard 10 is the key left of 1 and 50 the key
// between left Shift and Z, so scan codes 41 and 86 land on the keys in the same places.
const std::unordered_map<uint16_t, uint16_t> kScanKeys = {
    {1, 53},  {2, 18},  {3, 19},   {4, 20},   {5, 21},   {6, 23},   {7, 22},  {8, 26},   {9, 28},
    {10, 25}, {11, 29}, {12, 27},  {13, 24},  {14, 51},  {15, 48},  {16, 12}, {17, 13},  {18, 14},
    {19, 15}, {20, 17}, {21, 16},  {22, 32},  {23, 34},  {24, 31},  {25, 35}, {26, 33},  {27, 30},
    {28, 36}, {29, 55}, {30, 0},   {31, 1},   {32, 2},   {33, 3},   {34, 5},  {35, 4},   {36, 38},
    {37, 40}, {38, 37}, {39, 41},  {40, 39},  {41, 10},  {42, 56},  {43, 42}, {44, 6},   {45, 7},
    {46, 8},  {47, 9},  {48, 11},  {49, 45},  {50, 46},  {51, 43},  {52, 47}, {53, 44},  {54, 60},
    {55, 67}, {56, 58}, {57, 49},  {58, 57},  {59, 122}, {60, 120}, {61, 99}, {62, 118}, {63, 96},
    {64, 97}, {65, 98}, {66, 100}, {67, 101}, {68, 109}, {69, 71},  {71, 89}, {72, 91},  {73, 92},
    {74, 78}, {75, 86}, {76, 87},  {77, 88},  {78, 69},  {79, 83},  {80, 84}, {81, 85},  {82, 82},
    {83, 65}, {86, 50}, {87, 103}, {88, 111},
};

// The same number can mean another key here: plain 28 is Return (36), extended 28 is keypad Enter
// (76).
const std::unordered_map<uint16_t, uint16_t> kExtKeys = {
    {28, 76},  {29, 54},  {53, 75},  {56, 61},  {71, 115}, {72, 126}, {73, 116}, {75, 123},
    {77, 124}, {79, 119}, {80, 125}, {81, 121}, {82, 114}, {83, 117}, {91, 59},  {92, 62},
};

// Left and right keys share a mask: scan code 29 gives 55 plain and 54 extended, and both lead to
// 0x100000.
const std::unordered_map<uint16_t, uint64_t> kModMasks = {
    {55, 0x100000}, {54, 0x100000}, {56, 0x20000}, {60, 0x20000},
    {58, 0x80000},  {61, 0x80000},  {59, 0x40000}, {62, 0x40000},
};

std::optional<uint16_t> macKeyFor(uint16_t scan, bool extended) {
  const auto& table = extended ? kExtKeys : kScanKeys;
  auto it = table.find(scan);
  // Key code 0 is a real key (scan code 30), so a miss needs an empty optional. An extended code
  // missing from its table is not tried in the plain one.
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> modMaskFor(uint16_t macKey) {
  auto it = kModMasks.find(macKey);
  if (it == kModMasks.end()) return std::nullopt;
  return it->second;
}

}  // namespace remote::darwin
