# SPDX-License-Identifier: Apache-2.0
# ovrel_check_dir <directory> <what it is>: a directory of the agent's tree
# that root's programs trust (they run, load and read what is in it), and
# that dpkg writes the package's files into. A link or another kind of file
# there is refused: following it would hand dpkg and root a directory that
# someone else chose. A directory owned by another user, or writable by its
# group or by others, is one where that user could have put or replaced
# what root runs: the preinst refuses it, before anything of the package
# is written there, and leaves it as it is for the administrator to judge
# what is in it; the postinst, with the package's files already in place,
# repairs it (root:root, group and others lose write access). The script
# that holds this function says which it is in ovrel_script (preinst or
# postinst). Every message names the directory and why. A missing one is
# left alone.
ovrel_check_dir() {
  if [ "$ovrel_script" = preinst ]; then
    ovrel_then="install the package again"
  else
    ovrel_then="run dpkg --configure -a"
  fi
  if [ -L "$1" ]; then
    echo "$DPKG_MAINTSCRIPT_PACKAGE: refusing $1 ($2): it is a symbolic link, which dpkg and root would follow into a directory another user may control; replace it with a directory owned by root, then $ovrel_then" >&2
    exit 1
  fi
  if [ ! -e "$1" ]; then
    return 0
  fi
  if [ ! -d "$1" ]; then
    echo "$DPKG_MAINTSCRIPT_PACKAGE: refusing $1 ($2): it is not a directory; replace it with a directory owned by root, then $ovrel_then" >&2
    exit 1
  fi
  owner=$(stat -c %u "$1")
  mode=$(stat -c %a "$1")
  if [ "$owner" -eq 0 ] && [ $((0$mode & 022)) -eq 0 ]; then
    return 0
  fi
  if [ "$ovrel_script" = preinst ]; then
    echo "$DPKG_MAINTSCRIPT_PACKAGE: refusing $1 ($2): owned by uid $owner with mode $mode, so a user other than root could have put or replaced files there that root would run and read; check what is in it, make it owned by root and writable by root alone (chown root:root, chmod go-w), then $ovrel_then" >&2
    exit 1
  fi
  echo "$DPKG_MAINTSCRIPT_PACKAGE: repairing $1 ($2): owned by uid $owner with mode $mode, so a user other than root could replace what root runs and reads there; it is now owned by root and writable by root alone (reinstall the packages if their files may have been changed meanwhile)" >&2
  chown -h root:root "$1"
  chmod go-w "$1"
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
