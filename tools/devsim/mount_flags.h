#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

// The flags a bind remount of PATH must repeat: in a user namespace the
// kernel refuses a remount that would drop a flag locked by the mount it
// came from.
inline unsigned long DevsimLockedMountFlags(const char *pszPath)
{
    struct statvfs sv;
    unsigned long keep = 0;
    if (statvfs(pszPath, &sv) == 0) {
        if (sv.f_flag & ST_NOSUID) keep |= MS_NOSUID;
        if (sv.f_flag & ST_NODEV) keep |= MS_NODEV;
        if (sv.f_flag & ST_NOEXEC) keep |= MS_NOEXEC;
        if (sv.f_flag & ST_NOATIME) keep |= MS_NOATIME;
        if (sv.f_flag & ST_NODIRATIME) keep |= MS_NODIRATIME;
        if (sv.f_flag & ST_RELATIME) keep |= MS_RELATIME;
    }
    return keep;
}
