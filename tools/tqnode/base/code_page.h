// Code page 437 on the BBS side: what stands for a character it lacks.
#pragma once

namespace tqnode {

// What a typed character outside code page 437 comes as during the login:
// SUB, the control byte for a character that cannot be shown.
constexpr char kOutsideCodePage = 0x1A;

}  // namespace tqnode
