#!/usr/bin/env bash
# Makes the release packages with CPack and checks that each holds what it
# should: the file list exactly, fixed modes (755 and 644), the documents as
# they are in the source tree, links in them only to files the package holds,
# and a tool that converts the shipped sample. The .deb must pass lintian and
# the .rpm rpmlint (with packaging/rpmlint.toml) with no error and no
# warning; the .rpm is installed into a temporary root; the .tar.gz's tool
# must need no library at all and convert the sample in an empty root, and
# its modulefile must put it on PATH under Lmod, from login shells too, and
# leave MANPATH as it was on unload; the .zip's .exe must be stripped. With
# --install-deb (root only, as CI runs it) the .deb is also installed with
# dpkg, used and removed. With --reproducible the three builds are made
# twice more from scratch, in fresh directories, the second time under
# another umask and time zone, and their packages must be the same bytes.
# Usage: packaging/check-packages.sh LINUX_BUILD_DIR STATIC_BUILD_DIR WINDOWS_BUILD_DIR [--install-deb] [--reproducible]
# LINUX_BUILD_DIR is a default build (the .deb), STATIC_BUILD_DIR one with
# -DWAVEDEMOTE_STATIC=ON (the .tar.gz and the .rpm); all three must be built
# already.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LINUX_BUILD=$(cd "$1" && pwd)
STATIC_BUILD=$(cd "$2" && pwd)
WINDOWS_BUILD=$(cd "$3" && pwd)
INSTALL_DEB=
REPRODUCIBLE=
for option in "${@:4}"; do
    case $option in
        --install-deb) INSTALL_DEB=$option ;;
        --reproducible) REPRODUCIBLE=$option ;;
        *) echo "check-packages: unknown option $option" >&2; exit 2 ;;
    esac
done
# The project version, as CMake set it for the packages.
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$LINUX_BUILD/CMakeCache.txt")
[[ -n $VERSION ]] || { echo "check-packages: FAIL: no project version in $LINUX_BUILD" >&2; exit 1; }
SAMPLE=$ROOT/examples/transient.raw
EXPECTED=$ROOT/examples/transient.expected.raw

fail() { echo "check-packages: FAIL: $*" >&2; exit 1; }
step() { echo "check-packages: $*"; }

TMP=$(mktemp -d "${TMPDIR:-/tmp}/wavedemote-packages.XXXXXX")
cleanup() {
    if [[ -n ${WINEPREFIX:-} ]]; then
        wineserver -k 2>/dev/null || true
    fi
    rm -rf "$TMP"
}
trap cleanup EXIT

# The files (not directories) of a listing, one per line, sorted.
files_only() { grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort; }

# same_list NAME ACTUAL EXPECTED...
same_list() {
    local name=$1 actual=$2
    shift 2
    local expected
    expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
    if [[ $actual != "$expected" ]]; then
        diff <(echo "$expected") <(echo "$actual") >&2 || true
        fail "$name does not hold the expected files (- expected, + found)"
    fi
}

same_file() { cmp -s "$1" "$2" || fail "$3 differs from the source tree's"; }

# fixed_modes NAME < "MODE PATH" lines: every folder of a package is 755, the
# tool 755 and every other file 644, whatever the umask it was built under.
fixed_modes() {
    local wrong
    wrong=$(awk '$1 ~ /^d/ { if ($1 != "drwxr-xr-x") print; next }
        $2 ~ /(^|\/)(bin\/wavedemote|wavedemote\.exe)$/ { if ($1 != "-rwxr-xr-x") print; next }
        $1 != "-rw-r--r--" { print }')
    [[ -z $wrong ]] || fail "$1 holds other modes than 755 for its folders and its tool and 644 for its files: $wrong"
}

# links_resolve TREE: every relative link of every Markdown file under TREE
# leads to a file or folder that TREE holds (anchors and web links aside).
links_resolve() {
    local tree=$1 document target
    while IFS= read -r -d '' document; do
        while IFS= read -r target; do
            target=${target%%#*}
            [[ -z $target || $target == *://* || $target == mailto:* ]] && continue
            [[ -e $(dirname "$document")/$target ]] ||
                fail "${document#"$tree"/} links to $target, which the package does not hold"
        done < <(grep -o '\](\([^)]*\))' "$document" | sed 's/^](//; s/)$//')
    done < <(find "$tree" -name '*.md' -print0)
}

# The top level of the source tree: its folders and files are how a document
# points into the source tree (`examples/...`, `bench/...`, `LICENSE`).
if SOURCE_TOP=$(git -C "$ROOT" ls-files 2> /dev/null | cut -d/ -f1 | LC_ALL=C sort -u) && [[ -n $SOURCE_TOP ]]; then
    :
else
    SOURCE_TOP=$(cd "$ROOT" && ls -A | grep -v -e '^\.git$' -e '^build' | LC_ALL=C sort)
fi
SOURCE_FOLDERS=$(cd "$ROOT" && for entry in $SOURCE_TOP; do if [[ -d $entry ]]; then echo "$entry"; fi; done)
SOURCE_FILES=$(cd "$ROOT" && for entry in $SOURCE_TOP; do if [[ -f $entry ]]; then echo "$entry"; fi; done)

# names_only_held DOCUMENT: an installed Markdown document names only files
# that its package holds. A name is a word of an inline code span or of a
# fenced code block that, less quotes, a leading ./ and closing punctuation,
# is a path below a top-level folder of the source tree (examples/x.raw,
# contrib/, docs/DEVELOPING.md) or is a top-level file of it (LICENSE); it
# must lead to a file or folder beside the document, in the package. The
# section "## Building from source" is about a clone of the source tree, and
# its names are not checked.
names_only_held() {
    local document=$1 name
    while IFS= read -r name; do
        [[ -e $(dirname "$document")/$name ]] ||
            fail "the packaged $(basename "$document") names $name, which the package does not hold"
    done < <(awk -v folders="$(echo $SOURCE_FOLDERS)" -v files="$(echo $SOURCE_FILES)" '
        BEGIN {
            n = split(folders, f, " "); for (i = 1; i <= n; i++) folder[f[i]] = 1
            n = split(files, f, " "); for (i = 1; i <= n; i++) file[f[i]] = 1
        }
        function consider(text,    words, n, i, word, first) {
            n = split(text, words, /[ \t]+/)
            for (i = 1; i <= n; i++) {
                word = words[i]
                gsub(/^[("'\''<]+|[)"'\'',;:.>]+$/, "", word)
                sub(/^\.\//, "", word)
                first = word; sub(/\/.*/, "", first)
                if ((index(word, "/") && first in folder) || word in file) print word
            }
        }
        /^## / { source = ($0 == "## Building from source") }
        /^```/ { fenced = !fenced; next }
        source { next }
        fenced { consider($0); next }
        {
            line = $0
            while (match(line, /`[^`]+`/)) {
                consider(substr(line, RSTART + 1, RLENGTH - 2))
                line = substr(line, RSTART + RLENGTH)
            }
        }' "$document" | LC_ALL=C sort -u)
    step "$(basename "$document") names only files its package holds"
}

# The examples every Linux package holds, under its share folder.
EXAMPLES=(examples/slurm/README.md examples/slurm/convert-campaign.sbatch)
examples_in() { printf "$1/doc/wavedemote/%s\n" "${EXAMPLES[@]}"; }
# same_examples DOCDIR: the Slurm examples in DOCDIR are the source tree's.
same_examples() {
    same_file "$1/examples/slurm/README.md" "$ROOT/contrib/slurm/README.md" contrib/slurm/README.md
    same_file "$1/examples/slurm/convert-campaign.sbatch" "$ROOT/contrib/slurm/convert-campaign.sbatch" \
        contrib/slurm/convert-campaign.sbatch
}

# converts TOOL... : the tool converts the sample exactly.
converts() {
    local out=$TMP/converted.raw
    rm -f "$out"
    "$@" "$SAMPLE" "$out" > "$TMP/converts.stdout" || fail "$* exited with status $?"
    cmp -s "$out" "$EXPECTED" || fail "$* did not convert the sample to the expected bytes"
}

step "cmake --install of the Linux build"
cmake --install "$LINUX_BUILD" --prefix "$TMP/prefix" > /dev/null
same_list "the installed tree" "$(cd "$TMP/prefix" && find . -type f | files_only)" \
    bin/wavedemote share/doc/wavedemote/LICENSE share/doc/wavedemote/README.md \
    share/man/man1/wavedemote.1.gz $(examples_in share)
names_only_held "$TMP/prefix/share/doc/wavedemote/README.md"
converts "$TMP/prefix/bin/wavedemote"
gzip -dc "$TMP/prefix/share/man/man1/wavedemote.1.gz" | cmp -s - "$LINUX_BUILD/wavedemote.1" ||
    fail "the installed man page is not the configured packaging/wavedemote.1.in"

step "cpack: .deb"
rm -rf "$LINUX_BUILD/packages" "$STATIC_BUILD/packages" "$WINDOWS_BUILD/packages"
(cd "$LINUX_BUILD" && cpack --config CPackConfig.cmake > "$TMP/cpack-linux.log" 2>&1) ||
    { cat "$TMP/cpack-linux.log" >&2; fail "cpack failed for the Linux build"; }
step "cpack: .tar.gz and .rpm"
(cd "$STATIC_BUILD" && cpack --config CPackConfig.cmake > "$TMP/cpack-static.log" 2>&1) ||
    { cat "$TMP/cpack-static.log" >&2; fail "cpack failed for the static Linux build"; }
step "cpack: .zip"
(cd "$WINDOWS_BUILD" && cpack --config CPackConfig.cmake > "$TMP/cpack-windows.log" 2>&1) ||
    { cat "$TMP/cpack-windows.log" >&2; fail "cpack failed for the Windows build"; }

TGZ=$STATIC_BUILD/packages/wavedemote-$VERSION-Linux.tar.gz
DEB=$(ls "$LINUX_BUILD"/packages/wavedemote_"$VERSION"_*.deb)
RPM=$STATIC_BUILD/packages/wavedemote-$VERSION-1.x86_64.rpm
ZIP=$WINDOWS_BUILD/packages/wavedemote-$VERSION-win64.zip
[[ $(ls "$LINUX_BUILD/packages" "$STATIC_BUILD/packages" | grep -c '\.\(deb\|tar\.gz\|rpm\)$') == 3 ]] ||
    fail "the Linux builds made other packages than one .deb, one .tar.gz and one .rpm"
for package in "$TGZ" "$RPM" "$DEB" "$ZIP"; do
    [[ -f $package ]] || fail "$package was not made"
    [[ -f $package.sha256 ]] || fail "$package has no checksum file"
    (cd "$(dirname "$package")" && sha256sum --quiet -c "$(basename "$package").sha256") ||
        fail "$package does not match its checksum"
done

step "$(basename "$TGZ")"
top=wavedemote-$VERSION-Linux
same_list "$(basename "$TGZ")" "$(tar -tzf "$TGZ" | files_only)" \
    "$top/bin/wavedemote" "$top/share/doc/wavedemote/LICENSE" \
    "$top/share/doc/wavedemote/README.md" "$top/share/man/man1/wavedemote.1.gz" \
    "$top/share/modulefiles/wavedemote/$VERSION.lua" $(examples_in "$top/share")
tar -tvzf "$TGZ" | awk '{print $1, $NF}' | fixed_modes "$(basename "$TGZ")"
mkdir "$TMP/tgz" && tar -xzf "$TGZ" -C "$TMP/tgz"
same_file "$TMP/tgz/$top/share/doc/wavedemote/README.md" "$ROOT/README.md" README.md
same_file "$TMP/tgz/$top/share/doc/wavedemote/LICENSE" "$ROOT/LICENSE" LICENSE
same_file "$TMP/tgz/$top/share/modulefiles/wavedemote/$VERSION.lua" "$ROOT/packaging/wavedemote.lua" \
    packaging/wavedemote.lua
same_examples "$TMP/tgz/$top/share/doc/wavedemote"
links_resolve "$TMP/tgz/$top"
names_only_held "$TMP/tgz/$top/share/doc/wavedemote/README.md"
gzip -dc "$TMP/tgz/$top/share/man/man1/wavedemote.1.gz" | cmp -s - "$LINUX_BUILD/wavedemote.1" ||
    fail "the man page in $(basename "$TGZ") is not the configured packaging/wavedemote.1.in"
grep -q "^\.TH WAVEDEMOTE 1 [0-9]* \"wavedemote $VERSION\" " "$LINUX_BUILD/wavedemote.1" ||
    fail "the man page does not name version $VERSION"
contact=$(sed -n 's/^WAVEDEMOTE_PACKAGE_CONTACT:STRING=//p' "$LINUX_BUILD/CMakeCache.txt")
sed -n '/^\.SH REPORTING BUGS/,/^\.SH/p' "$LINUX_BUILD/wavedemote.1" | grep -qF "$contact" ||
    fail "the man page's REPORTING BUGS does not name the maintainer, $contact"
converts "$TMP/tgz/$top/bin/wavedemote"
# Any x86-64 Linux: no program interpreter, no shared library, no symbols.
headers=$(readelf -ld "$TMP/tgz/$top/bin/wavedemote")
! grep -q 'INTERP\|(NEEDED)' <<< "$headers" ||
    fail "the .tar.gz's tool needs a loader or shared libraries: $(grep 'INTERP\|(NEEDED)' <<< "$headers")"
[[ $(readelf -S "$TMP/tgz/$top/bin/wavedemote") != *.symtab* ]] || fail "the .tar.gz's tool is not stripped"
# -static-pie needs every object position-independent; a compiler that makes
# such code only by default must not be what makes it so. The static preset
# writes the compile commands.
if [[ -f $STATIC_BUILD/compile_commands.json ]]; then
    not_pic=$(grep '"command"' "$STATIC_BUILD/compile_commands.json" | grep -v -e '-fPIE' -e '-fPIC' |
        sed -n 's/.* -o \([^ ]*\) .*/\1/p' | tr '\n' ' ' || true)
    [[ -z $not_pic ]] || fail "objects of the static build compiled without -fPIE or -fPIC: $not_pic"
    step "every object of the static build is compiled position-independent"
elif [[ ${CI:-} == true ]]; then
    fail "$STATIC_BUILD has no compile_commands.json: not configured with the static preset?"
fi
# As a user of another distribution meets it: in a root that holds nothing
# but the tool and the sample.
if [[ $(id -u) -eq 0 ]] || unshare -r true 2> /dev/null; then
    mkdir "$TMP/empty-root"
    cp "$TMP/tgz/$top/bin/wavedemote" "$SAMPLE" "$TMP/empty-root/"
    run_as_root=()
    [[ $(id -u) -eq 0 ]] || run_as_root=(unshare -r)
    "${run_as_root[@]}" chroot "$TMP/empty-root" /wavedemote /transient.raw /converted.raw \
        > "$TMP/chroot.stdout" || fail "the .tar.gz's tool failed in an empty root (status $?)"
    cmp -s "$TMP/empty-root/converted.raw" "$EXPECTED" ||
        fail "the .tar.gz's tool did not convert the sample exactly in an empty root"
    step "the .tar.gz's tool converts the sample in an empty root"
else
    step "SKIP the empty-root run: chroot needs root or a user namespace"
fi

# As a site installs it for its module system (the README's commands): the
# tree unpacked into /opt/wavedemote/VERSION, here under the temporary folder,
# and either its modulefiles folder on MODULEPATH or its modulefile linked
# from a central modulefiles tree, as sites keep one. Each from a login shell
# with the system's Lmod profile (Debian's starts MANPATH as ":", an empty
# entry for man's own path), and from Lmod's init alone with MANPATH unset.
# In a fresh environment, so that only the module can put the tool on PATH.
LMOD_INIT=/usr/share/lmod/lmod/init/bash
if [[ -r $LMOD_INIT ]]; then
    site=$TMP/opt/wavedemote/$VERSION
    mkdir -p "$site" && tar -xzf "$TGZ" -C "$site" --strip-components=1
    mkdir -p "$TMP/central/wavedemote" "$TMP/copied/wavedemote"
    ln -s "$site/share/modulefiles/wavedemote/$VERSION.lua" "$TMP/central/wavedemote/$VERSION.lua"
    # module_test HOW MODULEPATH_ENTRY: HOW is "login" (bash -l) or "init"
    # (Lmod's init script sourced, MANPATH unset).
    module_test() {
        local shell=(bash -s)
        [[ $1 == login ]] && shell=(bash -l -s)
        env -i PATH=/usr/bin:/bin HOME="$TMP" LMOD_INIT="$LMOD_INIT" SITE="$site" VERSION="$VERSION" \
            HOW="$1" MODULES="$2" SAMPLE="$SAMPLE" EXPECTED="$EXPECTED" OUT="$TMP/module-converted.raw" \
            "${shell[@]}" > "$TMP/module.log" 2>&1 << 'MODULE_TEST' ||
set -u
fail() { echo "$*" >&2; exit 1; }
if [[ $HOW == login ]]; then
    type module > /dev/null 2>&1 || fail "a login shell has no module command: no Lmod profile in /etc/profile.d"
else
    source "$LMOD_INIT"
    [[ -z ${MANPATH+set} ]] || fail "MANPATH is set before the module is loaded"
fi
before_set=${MANPATH+set}
before=${MANPATH-}
ls_page=$(man -w ls) || fail "man -w ls finds no page before the module is loaded (MANPATH \"$before\")"
command -v wavedemote > /dev/null && fail "wavedemote is on PATH before the module is loaded"
module use "$MODULES" && module load wavedemote || fail "module load wavedemote failed"
[[ $(command -v wavedemote) == "$SITE/bin/wavedemote" ]] ||
    fail "the module put $(command -v wavedemote) on PATH, not $SITE/bin/wavedemote"
[[ $MANPATH == "$SITE/share/man:"* ]] || fail "MANPATH is \"$MANPATH\", not the tree's man pages first"
[[ $(man -w wavedemote) == "$SITE/share/man/man1/wavedemote.1.gz" ]] ||
    fail "man -w wavedemote gives \"$(man -w wavedemote 2>&1)\", not the tree's page"
[[ $(man -w ls) == "$ls_page" ]] || fail "with the module loaded, man -w ls gives \"$(man -w ls 2>&1)\""
[[ $(module --terse list 2>&1) == *"wavedemote/$VERSION"* ]] || fail "module list does not show wavedemote/$VERSION"
version=$(wavedemote --version)
status=$?
[[ $status == 0 && $version == "wavedemote $VERSION" ]] ||
    fail "wavedemote --version gave status $status and: $version"
wavedemote "$SAMPLE" "$OUT" > /dev/null || fail "the module's wavedemote failed to convert the sample"
cmp -s "$OUT" "$EXPECTED" || fail "the module's wavedemote did not convert the sample exactly"
module unload wavedemote
! command -v wavedemote > /dev/null || fail "wavedemote is still on PATH after module unload"
# MANPATH as before: unset if it was, else the same entries. Lmod writes a
# trailing empty entry as "::", so a MANPATH that ended in one ":" may come
# back with two.
if [[ -z $before_set ]]; then
    [[ -z ${MANPATH+set} ]] || fail "MANPATH was unset before the load and is \"$MANPATH\" after the unload"
else
    [[ $MANPATH == "$before" || ($before == *: && $MANPATH == "$before:") ]] ||
        fail "MANPATH was \"$before\" before the load and is \"${MANPATH-(unset)}\" after the unload"
fi
[[ $(man -w ls 2>&1) == "$ls_page" ]] || fail "after module unload, man -w ls gives \"$(man -w ls 2>&1)\""
shown() { if [[ -n $1 ]]; then echo "\"$2\""; else echo unset; fi; }
echo "MANPATH before the load $(shown "$before_set" "$before"), after the unload $(shown "${MANPATH+set}" "${MANPATH-}")"
MODULE_TEST
            { cat "$TMP/module.log" >&2; fail "the .tar.gz's modulefile does not work under Lmod ($1 shell, MODULEPATH $2)"; }
        step "  $(tail -n 1 "$TMP/module.log")"
    }
    step "Lmod, login shell (bash -l), MODULEPATH the tree's share/modulefiles:"
    module_test login "$site/share/modulefiles"
    step "Lmod, login shell (bash -l), the modulefile linked from a central modulefiles tree:"
    module_test login "$TMP/central"
    step "Lmod's init alone, MANPATH unset, MODULEPATH the tree's share/modulefiles:"
    module_test init "$site/share/modulefiles"
    step "  each: module load wavedemote; wavedemote --version says $VERSION; it converts the sample; man -w finds its page and ls's; module unload"
    # A copy of the modulefile outside a tree cannot find the tool: it says so.
    cp "$site/share/modulefiles/wavedemote/$VERSION.lua" "$TMP/copied/wavedemote/"
    env -i PATH=/usr/bin:/bin HOME="$TMP" bash -c 'source "$1"; module use "$2"; module load wavedemote' \
        - "$LMOD_INIT" "$TMP/copied" > "$TMP/module.log" 2>&1 &&
        { cat "$TMP/module.log" >&2; fail "a copy of the modulefile outside the tree loaded"; }
    grep -q 'cannot find the tool' "$TMP/module.log" ||
        { cat "$TMP/module.log" >&2; fail "a copy of the modulefile outside the tree did not say why it failed"; }
    step "Lmod: a copy of the modulefile outside the tree fails to load, and says why"
elif [[ ${CI:-} == true ]]; then
    fail "Lmod is not installed ($LMOD_INIT)"
else
    step "SKIP the modulefile: Lmod is not installed"
fi

step "$(basename "$RPM")"
if command -v rpm > /dev/null; then
    [[ $(rpm -qp --qf '%{NAME} %{VERSION} %{ARCH}' "$RPM") == "wavedemote $VERSION x86_64" ]] ||
        fail "the .rpm is $(rpm -qp --qf '%{NAME} %{VERSION} %{ARCH}' "$RPM"), not wavedemote $VERSION x86_64"
    # The static tool needs nothing of the system, so the package requires
    # nothing but rpm's own features.
    requires=$(rpm -qp --requires "$RPM" | grep -v '^rpmlib(' || true)
    [[ -z $requires ]] || fail "the .rpm requires $requires"
    same_list "$(basename "$RPM")" "$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$RPM" |
        awk '$1 !~ /^d/ {print $2}' | LC_ALL=C sort)" \
        /usr/bin/wavedemote /usr/share/doc/wavedemote/LICENSE /usr/share/doc/wavedemote/README.md \
        /usr/share/man/man1/wavedemote.1.gz $(examples_in /usr/share)
    rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$RPM" | fixed_modes "$(basename "$RPM")"
    [[ $(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$RPM" | grep ' /usr/share/doc/wavedemote/LICENSE$') == *l*' '* ]] ||
        fail "the .rpm's LICENSE is not marked as the licence"
    rpm_root=$TMP/rpm-root
    mkdir "$rpm_root"
    if [[ $(id -u) -eq 0 ]] || unshare -r true 2> /dev/null; then
        # Installed as rpm installs it on a RHEL-family system, into a root
        # of its own; --nodeps, as that root holds no other package.
        run_as_root=()
        [[ $(id -u) -eq 0 ]] || run_as_root=(unshare -r)
        "${run_as_root[@]}" rpm --root "$rpm_root" -i --nodeps "$RPM" > "$TMP/rpm.log" 2>&1 ||
            { cat "$TMP/rpm.log" >&2; fail "rpm -i --root failed"; }
        "${run_as_root[@]}" rpm --root "$rpm_root" -V wavedemote > "$TMP/rpm.log" 2>&1 ||
            { cat "$TMP/rpm.log" >&2; fail "rpm -V finds the installed files changed"; }
        how="rpm -i --root"
    else
        # rpm cannot set the files' owner without root: unpack the payload.
        rpm2cpio "$RPM" | (cd "$rpm_root" && cpio -idm --quiet) || fail "rpm2cpio | cpio failed"
        how="rpm2cpio | cpio (not root)"
    fi
    same_file "$rpm_root/usr/share/doc/wavedemote/README.md" "$ROOT/README.md" README.md
    same_file "$rpm_root/usr/share/doc/wavedemote/LICENSE" "$ROOT/LICENSE" LICENSE
    same_examples "$rpm_root/usr/share/doc/wavedemote"
    gzip -dc "$rpm_root/usr/share/man/man1/wavedemote.1.gz" | cmp -s - "$STATIC_BUILD/wavedemote.1" ||
        fail "the man page in $(basename "$RPM") is not the configured packaging/wavedemote.1.in"
    links_resolve "$rpm_root/usr"
    names_only_held "$rpm_root/usr/share/doc/wavedemote/README.md"
    converts "$rpm_root/usr/bin/wavedemote"
    if [[ $how == "rpm -i --root" ]]; then
        "${run_as_root[@]}" rpm --root "$rpm_root" -e wavedemote > "$TMP/rpm.log" 2>&1 ||
            { cat "$TMP/rpm.log" >&2; fail "rpm -e failed"; }
        left=$(find "$rpm_root/usr" -type f 2> /dev/null)
        [[ -z $left ]] || fail "rpm -e left $left"
        how="$how, rpm -V, rpm -e"
    fi
    step "$how: the sample converted with its /usr/bin/wavedemote"
elif [[ ${CI:-} == true ]]; then
    fail "rpm is not installed"
else
    step "SKIP the .rpm's contents: rpm is not installed"
fi
if command -v rpmlint > /dev/null; then
    # rpmlint's exit status tells only of errors; its summary counts the
    # warnings too.
    rpmlint -c "$ROOT/packaging/rpmlint.toml" "$RPM" > "$TMP/rpmlint.log" 2>&1 || true
    grep -q ' 0 errors, 0 warnings' "$TMP/rpmlint.log" ||
        { cat "$TMP/rpmlint.log" >&2; fail "rpmlint found errors or warnings in $(basename "$RPM")"; }
    step "rpmlint (packaging/rpmlint.toml): no error, no warning"
    grep -v '^=\|^rpmlint:\|^configuration:\|^ *\/\|^rpmlintrc:\|^checks:\|^$' "$TMP/rpmlint.log" | sed 's/^/  /'
elif [[ ${CI:-} == true ]]; then
    fail "rpmlint is not installed"
else
    step "SKIP rpmlint: not installed"
fi

step "$(basename "$DEB")"
[[ $(dpkg-deb -f "$DEB" Package) == wavedemote ]] || fail "the .deb is not named wavedemote"
[[ $(dpkg-deb -f "$DEB" Version) == "$VERSION" ]] || fail "the .deb's version is not $VERSION"
depends=$(dpkg-deb -f "$DEB" Depends)
# The tool links the C library alone: no C++ runtime to load at start-up.
[[ $depends == *libc6* && $depends != *libstdc++* && $depends != *libgcc* ]] ||
    fail "the .deb depends on '$depends', not on libc6 alone"
same_list "$(basename "$DEB")" "$(dpkg-deb -c "$DEB" | awk '{print $NF}' | files_only)" \
    usr/bin/wavedemote usr/share/doc/wavedemote/README.md usr/share/doc/wavedemote/changelog.gz \
    usr/share/doc/wavedemote/copyright usr/share/man/man1/wavedemote.1.gz $(examples_in usr/share)
# The files of the package, and the three members of the .deb itself.
{ dpkg-deb -c "$DEB" | awk '{print $1, $NF}'; ar tv "$DEB" | awk '{print "-" $1, $NF}'; } |
    fixed_modes "$(basename "$DEB")"
mkdir "$TMP/deb" && dpkg-deb -x "$DEB" "$TMP/deb"
same_examples "$TMP/deb/usr/share/doc/wavedemote"
links_resolve "$TMP/deb/usr"
names_only_held "$TMP/deb/usr/share/doc/wavedemote/README.md"
if command -v lintian > /dev/null; then
    # Info and pedantic tags are shown; an error or a warning fails.
    lintian --fail-on error,warning --info --display-info "$DEB" > "$TMP/lintian.log" 2>&1 ||
        { cat "$TMP/lintian.log" >&2; fail "lintian found errors or warnings in $(basename "$DEB")"; }
    step "lintian: no error, no warning"
    grep -v '^N:' "$TMP/lintian.log" | sed 's/^/  /'
elif [[ ${CI:-} == true ]]; then
    fail "lintian is not installed"
else
    step "SKIP lintian: not installed"
fi

step "$(basename "$ZIP")"
top=wavedemote-$VERSION-win64
same_list "$(basename "$ZIP")" "$(cmake -E tar tf "$ZIP" | files_only)" \
    "$top/LICENSE" "$top/README.txt" "$top/wavedemote.exe"
cmake -E tar tvf "$ZIP" | awk '{print $1, $NF}' | fixed_modes "$(basename "$ZIP")"
mkdir "$TMP/zip" && (cd "$TMP/zip" && cmake -E tar xf "$ZIP")
# crlf_only FILE: every line of FILE, the last one too, ends in CR LF, as
# Notepad shows them.
crlf_only() {
    [[ $(grep -c $'\r$' "$1") == $(wc -l < "$1") && $(tail -c 2 "$1" | od -An -tx1 | tr -d ' \n') == 0d0a ]] ||
        fail "$(basename "$1") in $(basename "$ZIP") has lines that do not end in CR LF"
}
# The licence: the source tree's, with CR LF line ends.
crlf_only "$TMP/zip/$top/LICENSE"
sed 's/\r$//' "$TMP/zip/$top/LICENSE" | cmp -s - "$ROOT/LICENSE" ||
    fail "LICENSE in $(basename "$ZIP") is not the source tree's, in CR LF lines"
# The Windows README: the configured packaging/windows/README.txt.in, every
# line ended by CR LF, and every file it names in the .zip (the .zip itself
# aside, which it tells how to unpack).
readme=$TMP/zip/$top/README.txt
sed 's/\r$//' "$readme" | cmp -s - <(sed 's/\r$//' "$WINDOWS_BUILD/README.txt") ||
    fail "README.txt in $(basename "$ZIP") is not the configured packaging/windows/README.txt.in"
crlf_only "$readme"
while IFS= read -r named; do
    [[ $named == "$(basename "$ZIP")" || -e $TMP/zip/$top/$named ]] ||
        fail "README.txt names $named, which $(basename "$ZIP") does not hold"
done < <(grep -oE '(\b(docs|contrib|examples|packaging)/[^ ]*|\b[A-Za-z0-9_.-]+\.(md|txt|exe|sh|sbatch|zip|deb|gz)\b|\bLICENSE\b)' "$readme" |
    grep -v '^\.' | LC_ALL=C sort -u)
step "LICENSE and README.txt: CR LF line ends; README.txt names only $(ls "$TMP/zip/$top" | tr '\n' ' ')"
if command -v x86_64-w64-mingw32-objdump > /dev/null; then
    # Only DLLs that every Windows has: the runtimes are linked in.
    dlls=$(x86_64-w64-mingw32-objdump -p "$TMP/zip/$top/wavedemote.exe" |
        awk '/DLL Name:/ {print toupper($3)}' | LC_ALL=C sort -u | tr '\n' ' ')
    for dll in $dlls; do
        case $dll in
            KERNEL32.DLL | MSVCRT.DLL | UCRTBASE.DLL | API-MS-WIN-CRT-*.DLL) ;;
            *) fail "wavedemote.exe needs $dll, which is not part of Windows" ;;
        esac
    done
    step "wavedemote.exe imports only $dlls"
    # The symbols are two thirds of the unstripped file.
    [[ $(x86_64-w64-mingw32-objdump -h "$TMP/zip/$top/wavedemote.exe") != *.debug_* ]] &&
        x86_64-w64-mingw32-nm "$TMP/zip/$top/wavedemote.exe" 2>&1 | grep -q 'no symbols' ||
        fail "wavedemote.exe in $(basename "$ZIP") is not stripped"
    step "wavedemote.exe is stripped: $(stat -c %s "$TMP/zip/$top/wavedemote.exe") bytes"
fi
# The version resource and the manifest, as windres reads them back out of
# the shipped .exe (objdump shows only resource numbers).
if command -v x86_64-w64-mingw32-windres > /dev/null; then
    resources=$(x86_64-w64-mingw32-windres -i "$TMP/zip/$top/wavedemote.exe" -O rc) ||
        fail "windres cannot read the resources of wavedemote.exe"
    version_commas=$(IFS=.; set -- $VERSION; echo "${1:-0}, ${2:-0}, ${3:-0}, 0")
    for expected in "FILEVERSION $version_commas" "PRODUCTVERSION $version_commas" \
        "VALUE \"FileVersion\", \"$VERSION\"" "VALUE \"ProductVersion\", \"$VERSION\"" \
        'VALUE "ProductName", "wavedemote"' 'VALUE "OriginalFilename", "wavedemote.exe"' \
        'VALUE "FileDescription", "Converts ' "VALUE \"LegalCopyright\", \"$(grep -m1 '^Copyright ' "$ROOT/LICENSE")" \
        "$(head -n1 "$ROOT/LICENSE")" '1 24 /* RT_MANIFEST */' \
        '<longPathAware xmlns=""http://schemas.microsoft.com/SMI/2016/WindowsSettings"">true</longPathAware>' \
        '<supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""/>' \
        '<requestedExecutionLevel level=""asInvoker""'; do
        grep -qF -- "$expected" <<< "$resources" ||
            fail "wavedemote.exe's resources lack: $expected"
    done
    step "wavedemote.exe carries version $VERSION and its manifest (longPathAware, supportedOS)"
elif [[ ${CI:-} == true ]]; then
    fail "x86_64-w64-mingw32-windres is not installed"
fi
if command -v wine > /dev/null; then
    export WINEPREFIX=$TMP/wine WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    wineboot -i > /dev/null 2>&1
    # From a folder holding nothing but the .exe, so no DLL can come from beside it.
    mkdir "$TMP/alone" && cp "$TMP/zip/$top/wavedemote.exe" "$TMP/alone/"
    converts wine "$TMP/alone/wavedemote.exe"
    printf 'Convert TarvexNova raw-file to TarvexClassic raw-file V1.1\r\n"%s" successfully converted to "%s"\r\n' \
        "$SAMPLE" "$TMP/converted.raw" | cmp -s - "$TMP/converts.stdout" ||
        fail "wavedemote.exe did not report the conversion in CR LF lines"
fi

if [[ $INSTALL_DEB == --install-deb ]]; then
    step "dpkg -i, a conversion with /usr/bin/wavedemote, dpkg -r"
    dpkg -i "$DEB" > "$TMP/dpkg.log" 2>&1 || { cat "$TMP/dpkg.log" >&2; fail "dpkg -i failed"; }
    [[ $(dpkg-query -W -f '${Status}' wavedemote) == "install ok installed" ]] ||
        fail "wavedemote is not installed after dpkg -i"
    converts /usr/bin/wavedemote
    dpkg -r wavedemote > "$TMP/dpkg.log" 2>&1 || { cat "$TMP/dpkg.log" >&2; fail "dpkg -r failed"; }
    [[ ! -e /usr/bin/wavedemote ]] || fail "/usr/bin/wavedemote is still there after dpkg -r"
fi

if [[ $REPRODUCIBLE == --reproducible ]]; then
    # Each build twice from nothing, in the same fresh directory, so that
    # nothing of the first (objects, CMake's cache, CPack's staging) is left
    # for the second. Only the tool and its documents are built: no tests.
    # The time stamp is the last commit's (packaging/cpack-options.cmake).
    jobs=${WAVEDEMOTE_PACKAGE_JOBS:-6}
    epoch=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2> /dev/null || true)}
    [[ $epoch =~ ^[0-9]+$ ]] ||
        fail "no time stamp for the packages: set SOURCE_DATE_EPOCH, or run from a git checkout"
    step "reproducible: the packages' time stamp is $(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S UTC')"
    # The second round under another umask and time zone: neither may reach
    # a package (modes of folders and files, local times in the .zip and
    # the .rpm's changelog).
    [[ $(TZ=Asia/Tokyo date -u -d @0 +%H)$(TZ=Asia/Tokyo date -d @0 +%H) == 0009 ]] ||
        fail "the time zone Asia/Tokyo is not installed (tzdata)"
    settings=("" "umask 022, TZ=UTC" "umask 002, TZ=Asia/Tokyo")
    for round in 1 2; do
        step "reproducible: build $round of the three from scratch (-j $jobs), ${settings[round]}"
        mkdir -p "$TMP/repro/packages-$round"
        for preset in release static windows; do
            build=$TMP/repro/build-$preset
            rm -rf "$build"
            (
                if [[ $round == 1 ]]; then umask 022; export TZ=UTC; else umask 002; export TZ=Asia/Tokyo; fi
                (cd "$ROOT" && cmake --preset "$preset" -B "$build" -DBUILD_TESTING=OFF) &&
                    cmake --build "$build" -j "$jobs" &&
                    (cd "$build" && cpack --config CPackConfig.cmake)
            ) > "$TMP/repro/$preset.log" 2>&1 ||
                { cat "$TMP/repro/$preset.log" >&2; fail "build $round of the $preset preset failed"; }
            cp "$build"/packages/wavedemote[-_]* "$TMP/repro/packages-$round/"
        done
    done
    first=$(cd "$TMP/repro/packages-1" && ls | grep -v '\.sha256$')
    [[ $(cd "$TMP/repro/packages-2" && ls | grep -v '\.sha256$') == "$first" ]] ||
        fail "the two builds made packages of different names"
    [[ $(wc -l <<< "$first") == 4 ]] || fail "the builds made other packages than four: $first"
    differ=()
    for package in $first; do
        if cmp -s "$TMP/repro/packages-1/$package" "$TMP/repro/packages-2/$package"; then
            step "reproducible: $package, twice the same bytes, sha256 $(sha256sum < "$TMP/repro/packages-1/$package" | cut -c1-16)..."
        else
            differ+=("$package")
        fi
    done
    [[ ${#differ[@]} == 0 ]] || fail "two builds of one commit gave different bytes: ${differ[*]}"
fi

step "all packages hold what they should"
