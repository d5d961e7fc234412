#!/usr/bin/env bash
# The bash completion of ostra-flash, as bash runs it: each case sets the words on the command
# line, calls the completion function and compares what it offers.
#   test_completion.sh COMPLETION_FILE BIN_DIR
set -u
completion=$(realpath "$1")
export PATH="$(realpath "$2"):$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/ostra-bootloader/ports" "$work/files/sub"
ln -s /dev/null "$XDG_CONFIG_HOME/ostra-bootloader/ports/com7"
touch "$work/files/fw.hex" "$work/files/FW2.HEX" "$work/files/notes.txt"
cd "$work/files"

# shellcheck source=/dev/null
source "$completion"
failed=0

# offers WORDS... -- EXPECTED...: the completion of the last word must be exactly EXPECTED (sorted).
offers()
{
    local words=() expected=()
    while [ "$1" != -- ]; do words+=("$1"); shift; done
    shift
    expected=("$@")
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMPREPLY=()
    _ostra_flash
    local got want
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ')
    want=$(printf '%s\n' "${expected[@]}" | sort -u | tr '\n' ' ')
    if [ "$got" != "$want" ]; then
        echo "FAIL: ${words[*]}|  offered: [$got]  expected: [$want]"
        failed=1
    else
        echo "ok: ${words[*]}| [$got]"
    fi
}

# has WORDS... -- WANTED: WANTED must be among what is offered.
has()
{
    local words=() want
    while [ "$1" != -- ]; do words+=("$1"); shift; done
    want=$2
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMPREPLY=()
    _ostra_flash
    if printf '%s\n' "${COMPREPLY[@]}" | grep -qxF -- "$want"; then
        echo "ok: ${words[*]}| has $want"
    else
        echo "FAIL: ${words[*]}|  offered: [${COMPREPLY[*]}]  missing: $want"
        failed=1
    fi
}

offers ostra-flash --po -- --port
offers ostra-flash --progress j -- json
offers ostra-flash --progress '' -- auto bar plain json
offers ostra-flash --store '' -- sqlite: postgresql://
offers ostra-flash --store po -- postgresql://
offers ostra-flash --yield --by '' -- station port hour file
offers ostra-flash --history '' --
offers ostra-flash --port COM7 -- COM7
has ostra-flash --port /dev/nu -- /dev/null
offers ostra-flash --port tc -- tcp://
offers ostra-flash --port rf -- rfc2217://
offers ostra-flash -p COM7 '' -- fw.hex FW2.HEX sub
offers ostra-flash --port COM7 f -- fw.hex
offers ostra-flash --timeout '' --
has ostra-flash --li -- --list-ports
has ostra-flash --log n -- notes.txt
has ostra-flash --report n -- notes.txt
offers ostra-flash --count '' --
has ostra-flash --reset-command ech -- echo
offers ostra-flash --port COM7 --repeat --port COM8 f -- fw.hex
# Every option the help names is offered.
for opt in $(ostra-flash --help | grep -oE -- '^ +(-[a-z], )?--[a-z][-a-z]*' | grep -oE -- '--[a-z][-a-z]*'); do
    has ostra-flash "${opt:0:4}" -- "$opt"
done
exit $failed
