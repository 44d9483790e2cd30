#pragma once

#include <string>

// Signing packages on the host (pkgtool keygen and sign, and the tests).
// Private keys are PEM files (SEC1 "EC PRIVATE KEY" or PKCS#8), as pkgtool
// keygen or openssl write them; they are read, used and wiped, and never
// printed.

// Makes a P-256 key pair: the private key at pszKey (mode 0600, refused if
// the file exists) and its public key at pszPub (a keyring of one key).
// 0, or -1 with the reason in *pstrError. *pstrKeyId: the key identifier's
// text.
int PKG_GenerateKey(const char *pszKey, const char *pszPub, std::string *pstrKeyId,
                    std::string *pstrError);

// Adds the signature block to the package at pszPackage, or replaces the one
// it has, signed with the private key at pszKey. Refused when the table
// leaves no room for the block, or when the bytes where the block goes are
// in use. 0, or -1 with the reason.
int PKG_SignPackage(const char *pszPackage, const char *pszKey, std::string *pstrKeyId,
                    std::string *pstrError);
