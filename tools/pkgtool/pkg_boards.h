#pragma once

// pkgtool boards: every built-in board profile with its partition map, the
// slot and device of each component and how FlashOffset is read, as text
// or (bJson) one JSON object. Returns the exit status.
int PKG_PrintBoards(bool bJson);
