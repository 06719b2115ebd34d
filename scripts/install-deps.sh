#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and
# non-interactive: it asks apt only for what is missing, and refreshes the
# package lists only when something is.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  # the sanitizer test build, fuzz targets included, is compiled by clang and
  # its test binaries linked by lld
  clang libclang-rt-14-dev lld
  # scripts/check-format.sh checks the formatting with it
  clang-format
  # libraries
  libfmt-dev libmsgsl-dev
  # the zip writer's deflate and CRC-32
  zlib1g-dev
  # the LZMA SDK's C sources, compiled into the collection engine
  lzma-dev
  # product-info.xml of the installed product
  libpugixml-dev
  # HTTP(S) requests and the support-case metadata
  libcurl4-openssl-dev libprotozero-dev
  # the geo check's JSON answers
  libjsoncpp-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # OpenSSL: the SHA-256 benchmark compares against it, and the tests' proxy
  # stand-in speaks TLS with it as an https:// proxy
  libssl-dev
  # sha256sum, which the file-digest tests compare against
  coreutils
  # a conforming XML parser that reads the saved xmltree.xml, and readers and
  # makers of zip archives and LZMA data in the tests; the zip benchmark
  # compares against Info-ZIP's zip and Python's zipfile; libarchive's bsdtar
  # lists the writer's archives in the zip tools test
  zip unzip p7zip-full xz-utils python3 libarchive-tools
  # the loopback stand-in of the outside services: its test authority, and
  # the curl tool the upload benchmark compares with
  openssl curl
  # the network tests' namespaces, veth pairs and sysctls (root only)
  iproute2 procps
  # the list of every path a root run with another user's environment
  # reaches, and with whose rights (root only)
  strace
  # a package folder on a stick without Unix owners (root only): FAT where the
  # kernel has it, else exFAT through FUSE, on a loop device
  dosfstools exfatprogs exfat-fuse
  # trace-route tests compare their hops with tracepath run in the same namespaces
  iputils-tracepath
  # systemd's services over D-Bus (sd-bus), and the private bus daemon the
  # service tests run their stand-in manager on
  libsystemd-dev dbus
  # journalctl, which the collection plan runs by its absolute path (the plan
  # test checks that every program it names is there)
  systemd
  # the wizard: wxWidgets on GTK (and GTK's own headers, through which the
  # display tests render windows into PNG files), the X server its tests run
  # on, and msgfmt for its message catalogs
  libwxgtk3.2-dev libgtk-3-dev xvfb xauth gettext
  # the wizard looks at whose server its display's connection reaches,
  # through libxcb and libwayland's client library
  libxcb1-dev libwayland-dev
  # the display tests type and click through the X server's test extension
  libxtst-dev
  # a window manager, under which the display tests also run the wizard: it
  # frames, places and focuses windows and acts on their requests in its own
  # time, as on a user's desktop
  openbox
  # DejaVu, the face of Debian's desktops, which draws the wizard's info glyph
  fonts-dejavu-core
  # Z003, a desktop face whose metrics are far from the form's own font: the
  # display tests check the wizard's texts whole in it
  fonts-urw-base35
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
