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

// Gives the package at pszPackage its header digest where its table puts it:
// the record after the table's signature block (zeros when unsigned) when
// the table leaves room in the header, else a trailer after the last
// sub-image that keeps the package CRC. Refused when the bytes where the
// block and the record go are in use. 0, or -1 with the reason.
int PKG_SealPackage(const char *pszPackage, std::string *pstrError);

// Seals the package as above and signs it with the private key at pszKey:
// the signature block (after the table) or the trailer, added or replaced.
// 0, or -1 with the reason.
int PKG_SignPackage(const char *pszPackage, const char *pszKey, std::string *pstrKeyId,
                    std::string *pstrError);
