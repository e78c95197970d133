# bash completion for slotbind(8), slotunbind(8) and slotlist(8)
# -*- shell-script -*-
#
# Installed once under each program's name, where bash-completion looks for
# the completion of a command: whichever of the three is completed first
# loads all three.

# The slots that slotlist lists, those with a unit file, a unit, a mount or a
# lock, one number a line, as slotlist finds them with the caller's
# KRD_DATADIR. Nothing when slotlist cannot tell (no bus, say).
_korandi_listed_slots()
{
    # A manager that does not answer must not hold up the shell.
    timeout 3 slotlist --json 2>/dev/null | sed -n 's/^{"slot": \([0-9]*\),.*/\1/p'
}

# How many operands stand before the word being completed: the options may
# stand anywhere, as getopt_long takes them, and "--" ends them.
_korandi_slot_operands()
{
    local i n=0 ended=""
    for ((i = 1; i < cword; i++)); do
        if [[ -z $ended && ${words[i]} == -- ]]; then
            ended=1
        elif [[ -n $ended || ${words[i]} != -* ]]; then
            n=$((n + 1))
        fi
    done
    echo "$n"
}

_korandi_options_end_before()
{
    local i
    for ((i = 1; i < cword; i++)); do
        [[ ${words[i]} == -- ]] && return 0
    done
    return 1
}

# Slot numbers in the order given: the listed ones first (first=listed) or
# the free ones first (first=free), in numeric order each. Only the listed
# ones with first=listed-only.
_korandi_complete_slots()
{
    local first=$1 listed=" " slot
    local -a free=() taken=()
    listed+=$(_korandi_listed_slots | tr '\n' ' ')
    for slot in {0..99}; do
        if [[ $listed == *" $slot "* ]]; then
            taken+=("$slot")
        else
            free+=("$slot")
        fi
    done
    case $first in
    free) COMPREPLY=($(compgen -W "${free[*]} ${taken[*]}" -- "$cur")) ;;
    listed) COMPREPLY=($(compgen -W "${taken[*]} ${free[*]}" -- "$cur")) ;;
    listed-only) COMPREPLY=($(compgen -W "${taken[*]}" -- "$cur")) ;;
    esac
    # The order says which come first; readline would sort them otherwise.
    compopt -o nosort 2>/dev/null
}

_korandi_slot_options()
{
    [[ $cur == -* ]] && ! _korandi_options_end_before || return 1
    COMPREPLY=($(compgen -W "$1" -- "$cur"))
    return 0
}

_slotbind()
{
    local cur prev words cword
    _init_completion || return
    _korandi_slot_options '-v --verbose -q --quiet' && return
    case $(_korandi_slot_operands) in
    0) _korandi_complete_slots free ;;
    1) _filedir -d ;;
    esac
}
complete -F _slotbind slotbind

_slotunbind()
{
    local cur prev words cword
    _init_completion || return
    _korandi_slot_options '-v --verbose -q --quiet' && return
    [[ $(_korandi_slot_operands) -eq 0 ]] && _korandi_complete_slots listed-only
}
complete -F _slotunbind slotunbind

_slotlist()
{
    local cur prev words cword
    _init_completion || return
    _korandi_slot_options '-v --verbose -q --quiet --json' && return
    _korandi_complete_slots listed
}
complete -F _slotlist slotlist

# ex: filetype=sh
