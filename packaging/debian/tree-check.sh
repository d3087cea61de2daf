# SPDX-License-Identifier: Apache-2.0
# ovrel_check_dir <directory> <what it is>: a directory of the agent's tree
# that root's programs trust (they run, load and read what is in it). A
# link or another kind of file there is refused: following it would hand
# root a directory that someone else chose. A directory owned by another
# user, or writable by its group or by others, is repaired (root:root,
# group and others lose write access), because that user could replace
# what root runs there; the message says so. A missing one is left alone.
ovrel_check_dir() {
  if [ -L "$1" ]; then
    echo "$DPKG_MAINTSCRIPT_PACKAGE: refusing $1 ($2): it is a symbolic link, which root would follow into a directory another user may control; replace it with a directory owned by root, then run dpkg --configure -a" >&2
    exit 1
  fi
  if [ ! -e "$1" ]; then
    return 0
  fi
  if [ ! -d "$1" ]; then
    echo "$DPKG_MAINTSCRIPT_PACKAGE: refusing $1 ($2): it is not a directory; replace it with a directory owned by root, then run dpkg --configure -a" >&2
    exit 1
  fi
  owner=$(stat -c %u "$1")
  mode=$(stat -c %a "$1")
  if [ "$owner" -ne 0 ] || [ $((0$mode & 022)) -ne 0 ]; then
    echo "$DPKG_MAINTSCRIPT_PACKAGE: repairing $1 ($2): owned by uid $owner with mode $mode, so a user other than root could replace what root runs and reads there; it is now owned by root and writable by root alone (reinstall the packages if their files may have been changed meanwhile)" >&2
    chown -h root:root "$1"
    chmod go-w "$1"
  fi
}

# ovrel_check_tree: every directory of the tree down to this package's
# client version directory, from the install root on.
ovrel_check_tree() {
  ovrel_check_dir "$root" "the install root"
  ovrel_check_dir "$root/ovrel_client" "the directory of the client versions"
  ovrel_check_dir "$version_dir" "the client version directory"
  ovrel_check_dir "$version_dir/conf" "the client version's configuration directory"
  ovrel_check_dir "$root/ovrel_update" "the update directory"
}
