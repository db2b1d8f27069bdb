// @X colour codes, the clear-screen token and the pause mark.
#pragma once

#include "common/counted_string.h"

void PutColourText(const Text& text);
void PutColourLine(const Text& text);
void PausePrompt();
