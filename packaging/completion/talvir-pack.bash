# talvir-pack.bash - bash completion of talvir-pack: its commands, each command's options and their values.

_talvir_pack() {
    local cur prev command word
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    command=
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $word in
            block|build|list|verify|extract) command=$word; break ;;
        esac
    done
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "block build list verify extract --help --version" -- "$cur"))
        return
    fi

    case $prev in
        -t|--target)
            COMPREPLY=($(compgen -W "linux linux-x86_64 linux-aarch64 windows" -- "$cur")); return ;;
        --subsystem)
            COMPREPLY=($(compgen -W "console windows" -- "$cur")); return ;;
        --progress)
            COMPREPLY=($(compgen -W "auto plain none" -- "$cur")); return ;;
        --ctrl-c)
            COMPREPLY=($(compgen -W "grace program" -- "$cur")); return ;;
        --argv0)
            COMPREPLY=($(compgen -W "launcher program" -- "$cur")); return ;;
        -i|--input|--library-dir)
            COMPREPLY=($(compgen -d -- "$cur")); return ;;
        -o|--output|-a|--attached-data|--icon|--stub|--depfile|--config|-m|--main)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        -l|--level|-j|--threads|--memory|-x|--exclude|-s|--spec|-p|--product|-V|--app-version|--file-version|\
        --product-version|--arg|--company|--description|--copyright)
            return ;;
    esac

    local common="--quiet --progress --help"
    local tree="--input --main --level --threads --exclude --keep-pycache --follow-external-links
                --no-external-links --memory --depfile --output --target"
    local options
    case $command in
        block) options="$tree $common" ;;
        build) options="$tree --config --attached-data --no-check --spec --product --app-version --file-version
                        --product-version --prune --no-prune --arg --argv0 --check-content --ctrl-c --portable --icon --subsystem --company --description
                        --copyright --library-dir --stub $common" ;;
        list) options="--json $common" ;;
        verify) options="--json --target $common" ;;
        extract) options="--output $common" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _talvir_pack talvir-pack
