// SPDX-License-Identifier: MIT
// A private /etc: a mount namespace of the process's own with an overlay on
// /etc whose upper directory lies on a tmpfs.
#include "harness/private_etc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace certutil_private_etc {
namespace {

const char *g_who = "";
// The overlay's upper directory: what this process changed in /etc.
int g_upper_fd = -1;

[[noreturn]] void cannot_isolate(const char *what) {
    fprintf(stderr,
            "%s: cannot get a private /etc (%s: %s); run it as root on "
            "Linux\n",
            g_who, what, strerror(errno));
    exit(1);
}

}  // namespace

void enter(const char *who) {
    g_who = who;
    if (unshare(CLONE_NEWNS) != 0) {
        cannot_isolate("unshare(CLONE_NEWNS)");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno == EINVAL) {  // "/" is no mount point: a plain chroot
            fprintf(stderr,
                    "%s: cannot get a private /etc: / is not a mount point "
                    "(a plain chroot?); make it one with 'mount --bind DIR "
                    "DIR' before 'chroot DIR'\n",
                    g_who);
            exit(1);
        }
        cannot_isolate("making mounts private");
    }
    char scratch_dir[] = "/tmp/certutil-scratch-XXXXXX";
    if (mkdtemp(scratch_dir) == nullptr) {
        cannot_isolate("mkdtemp");
    }
    if (mount("certutil-scratch", scratch_dir, "tmpfs", 0, "mode=0700") != 0) {
        rmdir(scratch_dir);
        cannot_isolate("mounting a tmpfs");
    }
    const std::string upper = std::string(scratch_dir) + "/upper";
    const std::string work = std::string(scratch_dir) + "/work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) {
        cannot_isolate("creating the overlay folders");
    }
    const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    const int mounted = mount("certutil-etc", "/etc", "overlay", 0, options.c_str());
    g_upper_fd = open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The overlay keeps its own reference to the tmpfs, so the tmpfs can
    // leave the tree and its mount point can go at once: nothing is left
    // in /tmp even when the process is killed.
    const int saved = errno;
    umount2(scratch_dir, MNT_DETACH);
    rmdir(scratch_dir);
    if (mounted != 0) {
        errno = saved;
        cannot_isolate("mounting an overlay on /etc");
    }
    if (g_upper_fd < 0) {
        cannot_isolate("opening the overlay's upper folder");
    }
}

std::vector<std::string> changed_entries() {
    std::vector<std::string> names;
    const int fd = openat(g_upper_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return {"(cannot read the overlay's upper folder: " + std::string(strerror(errno)) + ")"};
    }
    while (const struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool remove_tree(const char *path) {
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return true;
    }
    // Make every folder writable and searchable first.
    nftw(
        path,
        [](const char *p, const struct stat *sb, int type, struct FTW *) {
            if (type == FTW_D || type == FTW_DNR) {
                chmod(p, (sb->st_mode & 07777) | 0700);
            }
            return 0;
        },
        16, FTW_PHYS);
    return nftw(
               path,
               [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); },
               16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool wipe_store() { return remove_tree("/etc/certs"); }

}  // namespace certutil_private_etc
