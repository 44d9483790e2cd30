#pragma once

// The flash_eraseall applet: erases every good erase block of one MTD
// device, skipping the blocks the driver reports bad. argv[0] is the
// applet's own name. Returns 0; every failure exits with 1.
int flash_eraseall(int argc, char **argv);
