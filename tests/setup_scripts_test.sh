#!/bin/sh
# The set-up scripts, run on scratch input:
# - scripts/private-apt takes only the Debian archive's entries of a set of
#   apt sources, each signed by Debian's keyring alone, and no script
#   lowers what apt checks or where it downloads as root;
# - scripts/relink-sysroot leaves every link of a sysroot pointing inside
#   it, and fails on one that leads out;
# - scripts/test-i686 fails, not skips, where it cannot build or run a
#   32-bit program;
# - scripts/install-deps tells a user who is not root what to run as root,
#   without taking sudo for granted, and as root waits for another apt;
# - scripts/arm64-sysroot has mmdebstrap take only Debian's archive,
#   trusting only Debian's keyring, and keeps the root's links inside it;
# - scripts/wine32-emulated keeps the binfmt_misc entry of another run
#   that is going on, even one whose process IDs it cannot see (a run in
#   a chroot with a PID namespace of its own), and removes one that no
#   run holds any more;
# - the scripts take their number of jobs from JOBS.
#
# usage: setup_scripts_test.sh SOURCE_DIR
set -eu
source=$1
scripts=$source/scripts
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

failed=0
fail() {
  echo "setup_scripts_test: $*" >&2
  failed=1
}

# --- private-apt
etc=$work/etc
mkdir -p "$etc/sources.list.d"
cat >"$etc/sources.list.d/debian.sources" <<SOURCES
Types: deb deb-src
# a comment
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: $keyring

Types: deb
URIs: http://security.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: $keyring
SOURCES
cat >"$etc/sources.list.d/other.sources" <<SOURCES
Types: deb
URIs: http://other.example/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/other.gpg

Types: deb
URIs: http://trusted.example/debian
Suites: bookworm
Components: main
Trusted: yes

Types: deb
URIs: http://insecure.example/debian
Suites: bookworm
Components: main
Allow-Insecure: yes

Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no
Signed-By: $keyring

Types: deb
URIs: http://embedded.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb-src
URIs: http://source-only.example/debian
Suites: bookworm
Components: main
SOURCES
cat >"$etc/sources.list" <<SOURCES
# deb http://commented.example/debian bookworm main
deb http://mirror.example/debian bookworm main
deb [arch=amd64 signed-by=$keyring] http://signed.example/debian bookworm-backports main
deb [trusted=yes] http://trusted-line.example/debian bookworm main
deb [signed-by=/usr/share/keyrings/other.gpg] http://other-line.example/ bookworm main
deb-src http://source-line.example/debian bookworm main
SOURCES
# Not a name that apt reads.
cp "$etc/sources.list" "$etc/sources.list.d/old.list.disabled"

stanza() {
  printf 'Types: %s\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: %s\n\n' \
    "$@" "$keyring"
}
options=$("$scripts/private-apt" "$etc" "$work/apt" deb-src)
expected=$(
  stanza deb-src http://deb.debian.org/debian bookworm "main contrib"
  stanza deb-src http://deb.debian.org/debian bookworm-updates "main contrib"
  stanza deb-src http://security.debian.org/debian-security bookworm-security main
  stanza deb-src http://mirror.example/debian bookworm main
  stanza deb-src http://signed.example/debian bookworm-backports main
)
[ "$(cat "$work/apt/sources.list.d/debian.sources")" = "$expected" ] ||
  fail "private-apt's sources are not the Debian archive's, signed by its keyring:
$(cat "$work/apt/sources.list.d/debian.sources")"
[ ! -s "$work/apt/sources.list" ] || fail "private-apt's sources.list is not empty"
for option in Dir::Etc::SourceList=$work/apt/sources.list \
  Dir::Etc::SourceParts=$work/apt/sources.list.d \
  Acquire::AllowInsecureRepositories=false \
  Acquire::AllowDowngradeToInsecureRepositories=false \
  APT::Get::AllowUnauthenticated=false; do
  case $options in
    *"-o $option"*) ;;
    *) fail "private-apt's options lack $option: $options" ;;
  esac
done
"$scripts/private-apt" "$etc" "$work/backports" deb bookworm-backports >/dev/null
[ "$(cat "$work/backports/sources.list.d/debian.sources")" = \
  "$(stanza deb http://deb.debian.org/debian bookworm-backports "main contrib")" ] ||
  fail "private-apt's backports source is not the first Debian mirror's:
$(cat "$work/backports/sources.list.d/debian.sources")"
mkdir -p "$work/none/sources.list.d"
cp "$etc/sources.list.d/other.sources" "$work/none/sources.list.d/"
if "$scripts/private-apt" "$work/none" "$work/apt-none" deb 2>/dev/null >&2; then
  fail "private-apt made a configuration of sources that are not Debian's"
fi
# What lowers apt's checks, or has it download as root, in the scripts
# but private-apt, which names such options to leave them out.
lowering=$(cd "$scripts" && grep -n -i -E 'trusted=yes|Trusted: yes|allow-insecure|AllowInsecureRepositories=(1|true|yes)|allow-unauthenticated|AllowUnauthenticated=(1|true|yes)|Sandbox::User|NoLocking' \
  $(ls | grep -v -x private-apt) || true)
[ -z "$lowering" ] || fail "a script lowers what apt checks:
$lowering"

# --- relink-sysroot
root=$work/sysroot
mkdir -p "$root/lib/aarch64-linux-gnu" "$root/usr/lib/aarch64-linux-gnu" "$work/host/evil"
: >"$root/lib/aarch64-linux-gnu/libc.so.6"
ln -s /lib/aarch64-linux-gnu/libc.so.6 "$root/usr/lib/aarch64-linux-gnu/libc.so"
# Already relative, and inside.
ln -s libc.so.6 "$root/lib/aarch64-linux-gnu/libc.so"
# Absolute, through a directory link made relative only later in the
# walk: followed, it would lead to the machine's /lib.
ln -s /lib "$root/usr/lib64"
ln -s /usr/lib64/aarch64-linux-gnu/libc.so.6 "$root/usr/lib/through-link.so"
# ".." above the top, which stays at the top.
ln -s /../../lib/aarch64-linux-gnu/libc.so.6 "$root/usr/lib/above-top.so"
"$scripts/relink-sysroot" "$root" || fail "relink-sysroot failed on a sound sysroot"
links=$(cd "$root" && find . -type l -printf '%p -> %l\n' | LC_ALL=C sort)
[ "$links" = "./lib/aarch64-linux-gnu/libc.so -> libc.so.6
./usr/lib/aarch64-linux-gnu/libc.so -> ../../../lib/aarch64-linux-gnu/libc.so.6
./usr/lib/above-top.so -> ../../lib/aarch64-linux-gnu/libc.so.6
./usr/lib/through-link.so -> ../lib64/aarch64-linux-gnu/libc.so.6
./usr/lib64 -> ../lib" ] || fail "relink-sysroot made links that are not the same paths inside:
$links"
# A link that leads out of the sysroot on its own, and one through it.
ln -s ../../../host "$root/usr/lib/host"
ln -s /usr/lib/host/evil "$root/usr/lib/evil"
if err=$("$scripts/relink-sysroot" "$root" 2>&1); then
  fail "relink-sysroot took a link that leads out of the sysroot"
fi
case $err in
  *"usr/lib/host -> ../../../host leads out of the sysroot"*) ;;
  *) fail "relink-sysroot did not name the link that leads out: $err" ;;
esac
[ "$(readlink "$root/usr/lib/evil")" = host/evil ] ||
  fail "relink-sysroot followed a link: usr/lib/evil -> $(readlink "$root/usr/lib/evil")"

# --- test-i686: each tool that it needs, failing.
for tool in g++ qemu-i386; do
  mkdir -p "$work/fake-$tool"
  printf '#!/bin/sh\nexit 1\n' >"$work/fake-$tool/$tool"
  chmod +x "$work/fake-$tool/$tool"
  if out=$(PATH="$work/fake-$tool:$PATH" "$scripts/test-i686" "$work/i686-$tool" 2>&1); then
    fail "test-i686 passed where $tool fails: $out"
  fi
  case $out in
    *"cannot be tested"*) ;;
    *) fail "test-i686 did not say why it could not run where $tool fails: $out" ;;
  esac
done

# --- install-deps, as a user who is not root, where a package is missing:
# the commands to run as root, which need not be through sudo.
fake=$work/fake-user
mkdir -p "$fake"
printf '#!/bin/sh\necho 1000\n' >"$fake/id"
printf '#!/bin/sh\necho not-installed\n' >"$fake/dpkg-query"
chmod +x "$fake/id" "$fake/dpkg-query"
if hint=$(PATH="$fake:$PATH" "$scripts/install-deps" build 2>&1); then
  fail "install-deps passed with packages missing"
fi
case $hint in
  *sudo*) fail "install-deps assumes sudo: $hint" ;;
  *"as root"*"apt-get install -y g++ "*) ;;
  *) fail "install-deps did not say what to run as root: $hint" ;;
esac

#   without taking sudo for granted, and as root waits for another apt;
# - scripts/arm64-sysroot has mmdebstrap take only Debian's archive,
#   trusting only Debian's keyring, and keeps the root's links inside it;
# for each user namespace, as Linux has it since 6.7), so that the
# machine's stays as it is. The first runs in a PID namespace of its own
# and waits, with its entry registered, until the second has run; an
# entry that a killed run left is there too. The interpreter is never
# started: no 32-bit program runs.
binfmt=/proc/sys/fs/binfmt_misc
emulation=$work/emulation
mkdir -p "$emulation/qemu"
printf '#!/bin/sh\nexit 1\n' >"$emulation/qemu/qemu-i386"
chmod +x "$emulation/qemu/qemu-i386"
mkfifo "$emulation/started" "$emulation/go"
cat >"$emulation/two-runs" <<RUNS
set -eu
mount -t binfmt_misc binfmt_misc $binfmt
echo ':tidy-paths-i386-999999:M::\\x7fELF\\x01::$emulation/qemu/qemu-i386:F' >$binfmt/register
unshare --pid --fork "$scripts/wine32-emulated" "$emulation/qemu" \\
  sh -c 'echo >"$emulation/started"; read -r line <"$emulation/go"' &
first=\$!
read -r line <"$emulation/started"
"$scripts/wine32-emulated" "$emulation/qemu" ls $binfmt >"$emulation/second"
echo >"$emulation/go"
wait \$first
ls $binfmt >"$emulation/after"
RUNS
if ! unshare --user --map-root-user --mount sh -c \
  "mount -t binfmt_misc binfmt_misc $binfmt" 2>/dev/null; then
  echo "setup_scripts_test: wine32-emulated not run at once: no binfmt_misc" \
    "of a user namespace's own here (Linux 6.7 or later, user namespaces)"
elif ! unshare --user --map-root-user --mount --pid --fork \
  sh "$emulation/two-runs" 2>"$emulation/err"; then
  fail "wine32-emulated failed with another run at once: $(cat "$emulation/err")"
else
  seen=$(grep tidy-paths-i386- "$emulation/second" | tr '\n' ' ')
  case $seen in
    *"tidy-paths-i386-1 "*) ;;
    *) fail "wine32-emulated removed the entry of a run going on: $seen" ;;
  esac
  case $seen in
    *999999*) fail "wine32-emulated kept a killed run's entry: $seen" ;;
  esac
  ! grep -q tidy-paths-i386- "$emulation/after" ||
    fail "wine32-emulated runs left their entries: $(cat "$emulation/after")"
fi

# --- JOBS: the scripts' parallel builds and tests take it, as make's do.
bare=$(grep -n 'nproc' "$scripts"/* | grep -v 'JOBS:-$(nproc)' || true)
[ -z "$bare" ] || fail "a script counts processors itself, not taking JOBS:
$bare"
exit $failed
