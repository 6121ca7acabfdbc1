// Small text helpers shared across the driver.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

std::string ToLowerCopy(std::string_view text);
void ToLowerRange(const char* text, size_t length, char* out);
std::string_view TrimBlanks(std::string_view text);
std::string HexDecode(std::string_view text);
// Replaces every occurrence of secret in text with "***", so that a text
// shown or logged never carries a password (an empty secret changes nothing).
void RedactSecret(std::string& text, std::string_view secret);
std::string ParentDirectory(std::string_view path);
std::string LeafName(std::string_view path);
void PadDigits(char* number, int32_t pointPosition, int32_t decimals);
char* ConcatStrings(char* destination, ...);  // texts, then nullptr
