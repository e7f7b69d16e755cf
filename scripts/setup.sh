#!/bin/bash
# Installs, idempotently, every Debian and npm package that building, running and
# testing need. Safe to run often: it only calls apt/npm when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  # build
  build-essential cmake ninja-build ccache pkg-config git curl
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev-bin
  nlohmann-json3-dev libgtest-dev libgmock-dev
  libssh-dev libssl-dev libsecret-1-dev
  libcpp-httplib-dev libre2-dev libarchive-dev libminizip-dev libpugixml-dev libplist-dev
  clang clang-format clang-tidy libclang-rt-14-dev lld
  # running and end-to-end tests
  xvfb xauth libxtst-dev webkit2gtk-driver imagemagick poppler-utils
  dbus dbus-daemon dbus-x11 gnome-keyring libsecret-tools
  openssh-server openssh-client
  ripgrep procps iproute2 psmisc
  python3 python3-pyftpdlib python3-openssl openssl lftp zip unzip xz-utils bzip2 shared-mime-info
  libsodium23 libwrap0   # pure-ftpd and vsftpd, unpacked privately by the FTP test fixture
)

missing=()
# Node.js may come from another repository that bundles npm: ask only for what is absent
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # several checkouts may set up at once: one apt at a time
  exec 9>/tmp/velmor-apt.lock
  flock 9
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  flock -u 9
fi

# pure-ftpd and vsftpd conflict as packages: the FTP test fixture keeps its own
# unpacked copies
if [ "$(id -u)" = 0 ]; then
  tests/fixtures/ftp-servers.sh install
fi

# npm packages, from the committed lock file
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.stamp ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules/.stamp
fi
