#include "base/component.h"

#include <cstring>

uint16_t component::WordBits(const char *pszWord)
{
    if (strcmp(pszWord, kAllWord) == 0) {
        return COMP_ALL;
    }
    for (const Component &stComp : g_astComponents) {
        for (const char *pszOwn : stComp.apszWords) {
            if (pszOwn != nullptr && strcmp(pszOwn, pszWord) == 0) {
                return stComp.eBit;
            }
        }
    }
    return 0;
}

const char *component::HandOnWord(uint32_t ulMask)
{
    if (ulMask == COMP_ALL) {
        return kAllWord;
    }
    const Component *pstComp = ByBit(ulMask);
    return pstComp != nullptr ? pstComp->pszHandOnWord : nullptr;
}
