#pragma once
// The hidden names the tool gives a file beside another: a temporary file that becomes it, or
// what was moved aside from its name. "." + the name + "." + six letters or digits that no one
// can guess.

#include <string>

namespace ktPlatform {

// "." + name + "." + suffix.
std::string hiddenName(const std::string& name, const std::string& suffix);

// The name that hidden is the hidden name of, beside it: hidden without its leading "." and
// its "." and six letters or digits; empty when hidden is no such name.
std::string nameHiddenBeside(const std::string& hidden);

// Six letters or digits no one can guess, for a new hidden name; empty when no randomness
// could be had. Tests may give a source of their own (setNameSuffixSource).
std::string randomSuffix();

// Where randomSuffix takes its six characters from: random, unless a test gives a source of
// its own so that it can plant a file at a name to come (null: random again). Set it only
// while no other thread makes such a name.
using NameSuffixSource = std::string (*)();
void setNameSuffixSource(NameSuffixSource source);

} // namespace ktPlatform
