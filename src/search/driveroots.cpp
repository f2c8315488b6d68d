/*
 * Chooses the roots on offer: an override if one is set, otherwise the platform's list. Two
 * helpers do the work for such a list: one probes drive letters through a callback, the other
 * filters and orders the mounted volumes it is given.
 */
#include "search/driveroots.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace finder {

namespace {
std::optional<QStringList> &roots_override()
{
    static std::optional<QStringList> roots;
    return roots;
}
} // namespace

QStringList drive_roots()
{
    // An override holding an empty list still wins: the test is whether one is set, not whether it
    // names roots.
    return roots_override() ? *roots_override() : platform_drive_roots();
}

void override_drive_roots(std::optional<QStringList> roots)
{
    roots_override() = std::move(roots);
}

std::vector<std::string> letter_drive_roots(const std::function<bool(const std::string &)> &exists)
{
    std::vector<std::string> roots;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string root{letter, ':', '/'};
        if (exists(root))
            roots.push_back(std::move(root));
    }
    return roots;
}

namespace {

bool is_pseudo(const MountedVolume &v)
{
    static const QByteArrayList kPseudoTypes = {
        "autofs",     "binfmt_misc", "bpf",      "cgroup",   "cgroup2", "configfs",
        "debugfs",    "devpts",      "devtmpfs", "efivarfs", "fusectl", "hugetlbfs",
        "mqueue",     "nsfs",        "proc",     "pstore",   "ramfs",   "rpc_pipefs",
        "securityfs", "selinuxfs",   "squashfs", "sysfs",    "tracefs", "fuse.gvfsd-fuse",
        "fuse.portal"};
    if (kPseudoTypes.contains(v.type))
        return true;
    // Kernel and runtime state, never user files.
    for (const QString &prefix : {u"/proc"_s, u"/sys"_s, u"/dev"_s, u"/run"_s}) {
        // The added slash keeps a mount such as "/running" from matching "/run".
        if (v.root == prefix || v.root.startsWith(prefix + u'/'))
            return true;
    }
    return false;
}

} // namespace

QStringList mount_roots(const QList<MountedVolume> &volumes)
{
    QStringList others;
    for (const auto &v : volumes) {
        if (v.ready && !v.root.isEmpty() && v.root != u"/"_s && !is_pseudo(v))
            others.append(v.root);
    }
    // std::unique drops only neighbouring equals, so the sort comes first. "/" was skipped above
    // and goes in front whatever the volumes say: "/home", "/", "/data", "/home" give "/",
    // "/data", "/home".
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    others.prepend(u"/"_s);
    return others;
}

} // namespace finder
