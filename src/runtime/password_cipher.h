// The cipher of saved passwords: three-key DES-EDE3 in ECB mode under a
// 24-byte key that the installation configures ($KVX_SAVED_PASSWORD_KEY, else
// the value of that name in the driver's registry key, as 48 hexadecimal
// digits). It must be the key the existing registry and INI values were
// enciphered with. Without a key no password is enciphered or deciphered.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <mbedtls/des.h>

constexpr size_t kPasswordKeySize = 24;
// Longest password: its hexadecimal cipher text then fits 512 characters.
constexpr size_t kPasswordMax = 247;

// 48 hexadecimal digits (either case) into 24 bytes; false for anything else.
bool ParsePasswordKey(std::string_view hex, uint8_t key[kPasswordKeySize]);

class CPasswordCipher {
public:
    CPasswordCipher();
    ~CPasswordCipher();
    CPasswordCipher(const CPasswordCipher&) = delete;
    CPasswordCipher& operator=(const CPasswordCipher&) = delete;

    // Reads the key setting: true when a usable key was found. A malformed
    // key is not used and a "WARNING: " trace line says so; the key's text
    // is never traced.
    bool LoadKey();
    bool SetKey(const uint8_t key[kPasswordKeySize]);
    void ClearKey();
    bool HasKey() const;

    // The cipher text of a password: the password, a zero byte and blanks up
    // to a multiple of 8 bytes, enciphered block by block, then one zero
    // byte. False (cipher left as it was) without a key or for a password
    // longer than kPasswordMax.
    bool Encrypt(std::string_view password, std::string* cipher) const;
    // Every whole 8-byte block of a cipher text deciphered, up to the first
    // zero byte. An empty cipher text is the empty password. False without a
    // key.
    bool Decrypt(std::string_view cipher, std::string* password) const;

private:
    mutable std::mutex m_Lock;
    mbedtls_des3_context m_Encrypt;
    mbedtls_des3_context m_Decrypt;
    bool m_HasKey = false;
};

// The driver's cipher; its key is read at initialisation (or at first use
// when an export comes first).
extern CPasswordCipher g_PasswordCipher;

// Lowercase hexadecimal, two digits per byte.
std::string HexEncode(std::string_view bytes);
