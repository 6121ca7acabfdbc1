/*
 * Enciphers and deciphers saved passwords with triple DES in ECB mode through mbedtls, using one
 * context keyed for enciphering and one for deciphering. The key comes either as hexadecimal text
 * from the KVX_SAVED_PASSWORD_KEY setting through LoadKey, or as raw bytes through SetKey, and
 * Encrypt and Decrypt fail until one of them succeeds. One mutex guards both contexts and the key
 * flag, so the global instance is shared across threads. Temporary copies of the key and of plain
 * text are zeroed before they are released.
 */
#include "runtime/password_cipher.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "runtime/settings.h"
#include "runtime/trace.h"

CPasswordCipher g_PasswordCipher;

namespace {

constexpr size_t kBlock = 8;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void Wipe(std::string* text) {
    // Zeroing before clear keeps the bytes from lingering in the string's buffer, which clear
    // neither frees nor overwrites.
    if (!text->empty()) mbedtls_platform_zeroize(text->data(), text->size());
    text->clear();
}

}  // namespace

bool ParsePasswordKey(std::string_view hex, uint8_t key[kPasswordKeySize]) {
    if (hex.size() != 2 * kPasswordKeySize) return false;
    for (size_t i = 0; i < kPasswordKeySize; ++i) {
        int high = HexValue(hex[2 * i]), low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            // Earlier bytes were already written, so the whole key is zeroed on a bad digit.
            mbedtls_platform_zeroize(key, kPasswordKeySize);
            return false;
        }
        // Two digits per byte, high digit first: "a7" gives 167.
        key[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

std::string HexEncode(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High nibble first: byte 0xA7 gives "a7".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

CPasswordCipher::CPasswordCipher() {
    mbedtls_des3_init(&m_Encrypt);
    mbedtls_des3_init(&m_Decrypt);
}

CPasswordCipher::~CPasswordCipher() {
    mbedtls_des3_free(&m_Encrypt);  // zeroes the key schedules
    mbedtls_des3_free(&m_Decrypt);
}

bool CPasswordCipher::LoadKey() {
    std::string text;
    // An empty setting counts as no key and raises no warning.
    bool given = ReadSetting("KVX_SAVED_PASSWORD_KEY", &text, nullptr) && !text.empty();
    uint8_t key[kPasswordKeySize];
    bool usable = given && ParsePasswordKey(text, key);
    Wipe(&text);
    if (!usable) {
        // A bad or missing key also drops any key set earlier.
        ClearKey();
        if (given)
            TraceLine(0, "WARNING: ",
                      "KVX_SAVED_PASSWORD_KEY is not 48 hexadecimal digits: saved passwords cannot be "
                      "enciphered or deciphered");
        return false;
    }
    bool set = SetKey(key);
    mbedtls_platform_zeroize(key, sizeof key);
    return set;
}

bool CPasswordCipher::SetKey(const uint8_t key[kPasswordKeySize]) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_HasKey = mbedtls_des3_set3key_enc(&m_Encrypt, key) == 0 && mbedtls_des3_set3key_dec(&m_Decrypt, key) == 0;
    return m_HasKey;
}

void CPasswordCipher::ClearKey() {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Freeing and then initialising returns both contexts to a fresh state, so the destructor's
    // free remains valid.
    mbedtls_des3_free(&m_Encrypt);
    mbedtls_des3_free(&m_Decrypt);
    mbedtls_des3_init(&m_Encrypt);
    mbedtls_des3_init(&m_Decrypt);
    m_HasKey = false;
}

bool CPasswordCipher::HasKey() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_HasKey;
}

bool CPasswordCipher::Encrypt(std::string_view password, std::string* cipher) const {
    if (password.size() > kPasswordMax) return false;
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_HasKey) return false;
    std::string plain(password);
    plain += '\0';
    // Pads to whole blocks. A 10-byte password plus its zero byte is 11 bytes, padded with 5
    // blanks to 16. At kPasswordMax, 247 bytes become 248 with no padding, then 249 with the
    // trailing zero, or 498 hex digits.
    plain.append((kBlock - plain.size() % kBlock) % kBlock, ' ');
    // One byte longer than the blocks; that last byte is never written and stays zero.
    std::string result(plain.size() + 1, '\0');
    bool ok = true;
    for (size_t at = 0; at < plain.size() && ok; at += kBlock)
        ok = mbedtls_des3_crypt_ecb(const_cast<mbedtls_des3_context*>(&m_Encrypt),
                                    reinterpret_cast<const unsigned char*>(plain.data() + at),
                                    reinterpret_cast<unsigned char*>(result.data() + at)) == 0;
    Wipe(&plain);
    if (!ok) return false;
    *cipher = std::move(result);
    return true;
}

bool CPasswordCipher::Decrypt(std::string_view cipher, std::string* password) const {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_HasKey) return false;
    // Only whole blocks are deciphered: a 17-byte cipher text gives 16 bytes, and the trailing
    // byte is ignored.
    std::string plain(cipher.size() / kBlock * kBlock, '\0');
    for (size_t at = 0; at < plain.size(); at += kBlock)
        if (mbedtls_des3_crypt_ecb(const_cast<mbedtls_des3_context*>(&m_Decrypt),
                                   reinterpret_cast<const unsigned char*>(cipher.data() + at),
                                   reinterpret_cast<unsigned char*>(plain.data() + at)) != 0) {
            Wipe(&plain);
            return false;
        }
    password->assign(plain.c_str());  // up to the first zero byte
    Wipe(&plain);
    return true;
}
