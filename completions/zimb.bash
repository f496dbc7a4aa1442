# bash completion for zimb and zimbplot: their options, the container names
# after -t/--format, scripts (.zb) as operands, and zimbplot's picture.
# Installed once under each program's name, where bash-completion loads it.

_zimb_complete() {
    local command=${1##*/} cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local options takesArgument
    if [[ $command == zimbplot ]]; then
        options="-h --help --version -t --format --width --height --seed"
        takesArgument="-t --format --width --height --seed"
    else
        options="-h --help --version -q --quiet --seed --check -t --format -b --bits -p --play"
        takesArgument="--seed -t --format -b --bits"
    fi
    # "--format=fl" reaches us as "--format" "=" "fl" where "=" breaks words.
    if [[ $prev == = && COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == = ]]; then
        cur=
    fi
    case $prev in
        -t | --format)
            COMPREPLY=($(compgen -W "voc wav flac ogg opus mp3" -- "$cur"))
            return
            ;;
        -b | --bits)
            COMPREPLY=($(compgen -W "8 16" -- "$cur"))
            return
            ;;
        --seed | --width | --height)
            COMPREPLY=()
            return
            ;;
    esac
    # Options come before the operands: the first operand, or "--", ends them.
    local i word operands=0 optionsEnded=
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == = || ${COMP_WORDS[i + 1]} == = ]]; then continue; fi
        if [[ -n $optionsEnded || $word != -?* ]]; then
            if [[ -z $optionsEnded && " $takesArgument " == *" ${COMP_WORDS[i - 1]} "* ]]; then continue; fi
            operands=$((operands + 1))
            optionsEnded=1
        elif [[ $word == -- ]]; then
            optionsEnded=1
        fi
    done
    if [[ -z $optionsEnded && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    # Extensions in any case, as the programs take them.
    local pattern='*.[zZ][bB]'
    if [[ $command == zimbplot && $operands -ge 1 ]]; then pattern='*.@([sS][vV][gG]|[pP][nN][gG]|[hH][tT][mM][lL])'; fi
    local IFS=$'\n'
    COMPREPLY=($(shopt -s extglob; compgen -f -X "!$pattern" -- "$cur"; compgen -d -S / -- "$cur"))
    compopt -o filenames -o nospace 2>/dev/null
    # A file is finished: a space after it, not after a folder.
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} != */ ]]; then compopt +o nospace 2>/dev/null; fi
}
complete -F _zimb_complete zimb zimbplot
