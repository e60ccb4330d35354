# SPDX-License-Identifier: MIT
# bash completion for certstore: commands, options, installed ids and the ids
# of CRL issuers, file names where a command takes a file.
#
# The words come from certstore itself ("certstore __complete ..."), which
# reads the registry without taking any lock, so a tab never waits for a
# command that holds the store.  Each word offered is quoted for the shell,
# continuing the quoting that the word typed so far is in: an id with a
# space, a quote or a control character goes into the line as the shell
# takes it back.  Only words that begin with "--" are options: an id that
# begins with "--" is offered only after a "--" word.

# _certstore_dequote WORD: the text that the shell would make of WORD (quotes
# and backslashes removed, nothing expanded); status 1 when WORD ends in a
# backslash.  Sets _certstore_state to where WORD ends: "" (no quote open),
# "'" or '"'; and _certstore_start to the offset in WORD at which readline
# replaces the word: after the quote that is open, else after the last
# unquoted word-break character (COMP_WORDBREAKS: '=' and ':' by default).
_certstore_dequote()
{
    local word=$1 c i=0 n=${#1} breaks=${COMP_WORDBREAKS//[\"\' ]/} opened=0 broken=0
    _certstore_text='' _certstore_state='' _certstore_start=0
    while ((i < n)); do
        c=${word:i:1}
        case $_certstore_state in
            "'")
                if [[ $c == "'" ]]; then _certstore_state=''; else _certstore_text+=$c; fi ;;
            '"')
                if [[ $c == '"' ]]; then
                    _certstore_state=''
                elif [[ $c == '\' && $((i + 1)) -lt $n && ${word:i+1:1} == [\"\\\$\`] ]]; then
                    ((i++))
                    _certstore_text+=${word:i:1}
                else
                    _certstore_text+=$c
                fi ;;
            *)
                if [[ $c == "'" || $c == '"' ]]; then
                    _certstore_state=$c
                    opened=$((i + 1))
                elif [[ $c == '\' ]]; then
                    ((i + 1 < n)) || return 1
                    ((i++))
                    _certstore_text+=${word:i:1}
                else
                    [[ -n $breaks && $breaks == *"$c"* ]] && broken=$((i + 1))
                    _certstore_text+=$c
                fi ;;
        esac
        ((i++))
    done
    if [[ -n $_certstore_state ]]; then
        _certstore_start=$opened
    else
        _certstore_start=$broken
    fi
    return 0
}

# _certstore_quote TEXT STATE: TEXT written for the shell so that it
# continues a word that ends in STATE.
_certstore_quote()
{
    local text=$1 state=$2 quoted
    [[ -n $text ]] || return 0
    printf -v quoted %q "$text"
    case $state in
        "'")
            if [[ $text == *[![:print:]]* ]]; then
                printf "'%s'" "$quoted"
            else
                printf %s "${text//\'/\'\\\'\'}"
            fi ;;
        '"')
            if [[ $text == *[![:print:]]* || $text == *'!'* ]]; then
                printf '"%s"' "$quoted"
            else
                text=${text//\\/\\\\}
                text=${text//\"/\\\"}
                text=${text//\$/\\\$}
                printf %s "${text//\`/\\\`}"
            fi ;;
        *) printf %s "$quoted" ;;
    esac
}

# _certstore_offer WORD CANDIDATE...: COMPREPLY from the candidates that the
# text of WORD (as typed) begins, each quoted and cut where readline
# replaces.
_certstore_offer()
{
    local word=$1 candidate full
    shift
    _certstore_dequote "$word" || return 0
    local text=$_certstore_text state=$_certstore_state start=$_certstore_start
    for candidate in "$@"; do
        [[ $candidate == "$text"* ]] || continue
        full=$word$(_certstore_quote "${candidate:${#text}}" "$state")
        COMPREPLY+=("${full:start}")
    done
}

# _certstore_words PROGRAM WHAT...: the words that certstore gives (of the
# store below the line's --root, if any), into the array _certstore_list.
_certstore_words()
{
    local program=$1 word
    shift
    _certstore_list=()
    while IFS= read -r -d '' word; do
        _certstore_list+=("$word")
    done < <("$program" "${_certstore_root[@]}" __complete "$@" 2>/dev/null)
}

# _certstore_files WORD: file names that the text of WORD begins, folders
# with a slash (and then no space after them).
_certstore_files()
{
    local word=$1 name
    _certstore_dequote "$word" || return 0
    local names=()
    while IFS= read -r name; do
        [[ -d $name ]] && name+=/
        names+=("$name")
    done < <(compgen -f -- "$_certstore_text")
    _certstore_offer "$word" "${names[@]}"
    local reply
    for reply in "${COMPREPLY[@]}"; do
        [[ $reply == */ ]] && compopt -o nospace 2>/dev/null
    done
    return 0
}

_certstore()
{
    local program=$1 line=${COMP_LINE:0:COMP_POINT}
    COMPREPLY=()
    # The words of the line up to the cursor, by the shell's rules of
    # quoting; the last one is the word being completed.
    local words=() word='' c state='' i=0 n pending=0
    n=${#line}
    while ((i < n)); do
        c=${line:i:1}
        if [[ -z $state && ( $c == ' ' || $c == $'\t' ) ]]; then
            ((pending)) && words+=("$word")
            word='' pending=0
        else
            word+=$c
            pending=1
            if [[ $state == '' && $c == '\' && $((i + 1)) -lt $n ]]; then
                ((i++))
                word+=${line:i:1}
            elif [[ $state == '"' && $c == '\' && $((i + 1)) -lt $n ]]; then
                ((i++))
                word+=${line:i:1}
            elif [[ -z $state && ( $c == "'" || $c == '"' ) ]]; then
                state=$c
            elif [[ -n $state && $c == "$state" ]]; then
                state=''
            fi
        fi
        ((i++))
    done
    local cur=$word
    # The words before it, as the shell takes them.
    local args=() w
    for w in "${words[@]:1}"; do
        _certstore_dequote "$w" || return 0
        args+=("$_certstore_text")
    done

    # The global --root DIR before the command: a folder to complete, then
    # the words of the store below it.
    local _certstore_root=()
    if [[ ${args[0]-} == --root ]]; then
        if ((${#args[@]} == 1)); then
            _certstore_files "$cur"
            return 0
        fi
        _certstore_root=(--root "${args[1]}")
        args=("${args[@]:2}")
    elif [[ ${args[0]-} == --root=* ]]; then
        _certstore_root=("${args[0]}")
        args=("${args[@]:1}")
    fi

    if ((${#args[@]} == 0)); then
        _certstore_words "$program" commands
        if ((${#_certstore_root[@]} == 0)); then
            _certstore_offer "$cur" "${_certstore_list[@]}" --help --version --root
        else
            _certstore_offer "$cur" "${_certstore_list[@]}"
        fi
        return 0
    fi
    local command=${args[0]}
    if [[ $command == help ]]; then
        if ((${#args[@]} == 1)); then
            _certstore_words "$program" commands
            _certstore_offer "$cur" "${_certstore_list[@]}"
        fi
        return 0
    fi
    _certstore_words "$program" options "$command"
    ((${#_certstore_list[@]} > 0)) || return 0
    local options=("${_certstore_list[@]}") valued=() o
    for o in "${options[@]}"; do
        [[ $o == *= ]] && valued+=("${o%=}")
    done

    # The arguments given so far, past the options and their values.
    local positional=() only_arguments=0 value_of=''
    for w in "${args[@]:1}"; do
        if [[ -n $value_of ]]; then
            value_of=''
        elif ((only_arguments)) || [[ $w != --* ]]; then
            positional+=("$w")
        elif [[ $w == -- ]]; then
            only_arguments=1
        elif [[ $w != *=* ]]; then
            for o in "${valued[@]}"; do
                [[ $w == "$o" ]] && value_of=$w
            done
        fi
    done

    # The value of an option: "--output FILE" or "--output=FILE".
    _certstore_dequote "$cur" || return 0
    local option=$value_of value_prefix=''
    if [[ -z $option && $only_arguments == 0 && $_certstore_text == --*=* ]]; then
        option=${_certstore_text%%=*}
        value_prefix=$option=
    fi
    if [[ -n $option ]]; then
        case $option in
            --output|--metrics-file|--file)
                if [[ -n $value_prefix ]]; then
                    _certstore_dequote "$cur"
                    local names=() name
                    while IFS= read -r name; do
                        [[ -d $name ]] && name+=/
                        names+=("$value_prefix$name")
                    done < <(compgen -f -- "${_certstore_text#*=}")
                    _certstore_offer "$cur" "${names[@]}"
                else
                    _certstore_files "$cur"
                fi ;;
            --purpose)
                local purposes=()
                for o in sslserver sslclient any; do purposes+=("$value_prefix$o"); done
                _certstore_offer "$cur" "${purposes[@]}" ;;
        esac
        return 0
    fi
    if ((only_arguments == 0)) && [[ $_certstore_text == --* ]]; then
        local names=()
        for o in "${options[@]}"; do names+=("${o%=}"); done
        _certstore_offer "$cur" "${names[@]}" --
        return 0
    fi

    # An argument: what the command takes at its position.
    local kind=''
    case $command:${#positional[@]} in
        show:0|remove:0|engine:0|replace:0|verify:0|export:0) kind=ids ;;
        install:1|replace:1) kind=files ;;
        crl:0) _certstore_offer "$cur" show install remove; return 0 ;;
        crl:1)
            case ${positional[0]} in
                install) kind=files ;;
                remove) kind=crl-issuers ;;
            esac ;;
    esac
    case $kind in
        files) _certstore_files "$cur" ;;
        ids|crl-issuers)
            _certstore_words "$program" "$kind"
            local ids=() id
            for id in "${_certstore_list[@]}"; do
                # An id that begins with "--" would be taken for an option.
                ((only_arguments)) || [[ $id != --* ]] && ids+=("$id")
            done
            _certstore_offer "$cur" "${ids[@]}" ;;
    esac
    return 0
}

complete -F _certstore certstore
