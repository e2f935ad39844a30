# SPDX-License-Identifier: Apache-2.0
# Bash completion for vmangle: its commands and their options, as its own --help lists them, and files.

_vmangle()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local tool=${COMP_WORDS[0]} cmd='' i
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        -*) ;;
        *) cmd=${COMP_WORDS[i]} && break ;;
        esac
    done

    if [[ -z $cmd ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W '--help --version' -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "help $("$tool" --help 2>/dev/null |
                sed -n 's/^  vmangle \([a-z][a-z]*\).*/\1/p')" -- "$cur")
        fi
        return 0
    fi

    if [[ $cmd == help ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$("$tool" --help 2>/dev/null |
            sed -n 's/^  vmangle \([a-z][a-z]*\).*/\1/p')" -- "$cur")
        return 0
    fi

    # The file of --files-from, --key-file (-K) or --from-key-file, whether '=' splits the word (bash's
    # default) or not.
    local before=${COMP_WORDS[COMP_CWORD - 2]-} opt
    if [[ $prev == --files-from || $prev == --key-file || $prev == -K || $prev == --from-key-file ||
        ($prev == = && ($before == --files-from || $before == --key-file || $before == --from-key-file)) ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
    fi
    for opt in --files-from= --key-file= --from-key-file=; do
        if [[ $cur == "$opt"* ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -P "$opt" -- "${cur#"$opt"}")
            return 0
        fi
    done

    if [[ $cur == -* ]]; then
        # The options section of the command's help: "  -k, --keyed ..." or "      --files-from=LIST ...".
        local opts
        opts=$("$tool" "$cmd" --help 2>/dev/null |
            sed -n 's/^  \(-[a-zA-Z0-9], \)\{0,1\} *\(--[a-z][a-z-]*=\{0,1\}\).*/\2/p')
        mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
        [[ ${COMPREPLY[0]-} == *= ]] && compopt -o nospace 2>/dev/null
        return 0
    fi

    case $cmd in
    sign | verify | digest | keygen | edit)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    esac
    return 0
}
complete -F _vmangle vmangle
