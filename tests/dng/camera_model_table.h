// A second transcription of the per-model profile table, typed from the
// table's own notation and kept apart from the program's table, so that the
// two catch each other's typing errors. Fields, separated by '|': model id,
// own profile name ("" none), its profile camera, Adobe profile name,
// BaselineExposure by ISO, ShadowScale numerator by ISO ("-" none), sharpness,
// noise, calibration R,B ("-" none). A step function is ';'-separated ranges:
// "<N:v", "A-B:v", "N:v", ">=N:v", or one bare value for every ISO; a range
// value "-" means no ShadowScale there.
#pragma once

// Lists the profile choice and tuning values expected for each camera model as text, one string
// per model, which the profile tests split into fields and compare with what the program returns.
// Adjacent literals join into one string, so a comma ends a row; without it two rows merge and
// fail the nine-field check. The ranges of a step function must leave no gap, since the reader
// takes the first range that fits and reports a failure when none does. For 0x412 at ISO 150 the
// range "101-200" gives exposure 0.30 and numerator 935574277. An id may stand in one row only.
inline constexpr const char* kModelTableRows[] = {
    "0x412|Zandrith Standard v2 (Canon M50)|Canon EOS M50|Adobe "
    "Standard|<101:0.02;101-200:0.30;>=201:0.28|<101:770070937;101-200:935574277;>=201:920746164|125|80|1.50390863,1."
    "28317189",
    "0x804|Zandrith Standard v2 (Canon G5 X Mark II)|Canon PowerShot G5 X Mark II|Adobe "
    "Standard|0.13|920275237|133|100|2.19744158,1.77160263",
    "0x805|||Adobe Standard|0|810988973|133|300|1.55660653,1.71492386",
    "0x808|Zandrith Standard v2 (Canon G7 X Mark III)|Canon PowerShot G7 X Mark III|Adobe "
    "Standard|0.13|920275237|133|100|2.1972177,1.77142358",
    "0x811|Zandrith Standard v2 (Canon M6 Mark II)|Canon EOS M6 Mark II|Adobe "
    "Standard|<101:0.16;101-200:0.23;>=201:0.20|<101:847249408;101-200:889463048;>=201:869718894|125|80|1.75677669,1."
    "59960926",
    "0x812|Zandrith Standard v2 (Canon M200)|Canon EOS M200|Adobe "
    "Standard|<101:-0.12;101-200:0.20;>=201:0.19|<101:787803567;101-200:981789988;>=201:971386604|125|80|1.52348614,1."
    "29588926",
    "0x2700000|||Adobe Standard|0|-|133|300|1.70110607,2.14956903",
    "0x2720000|||Adobe Standard|0|-|133|300|1.70720696,2.07094598",
    "0x2920000|||Adobe Standard|0|-|133|300|1.71198511,1.9716481",
    "0x2950000|||Adobe Standard|0|-|133|300|1.71782804,1.94319427",
    "0x3080000|Zandrith Standard v2 (Canon G1 X)|Canon PowerShot G1 X|Adobe "
    "Standard|-0.50|-|133|100|1.99166811,1.57779169",
    "0x3110000|||Adobe Standard|0|-|133|300|-",
    "0x3330000|||Adobe Standard|<6401:-0.75;>=6401:0.25|-|133|300|2.18357325,2.30599809",
    "0x3360000|||Adobe Standard|-0.75|-|133|300|2.1655457,2.32338977",
    "0x3540000|||Adobe Standard|-0.75|-|133|300|-",
    "0x3550000|||Adobe Standard|-0.75|-|133|300|2.12696505,1.67009103",
    "0x3640000|Zandrith Standard v2 (Canon G1 X Mark II)|Canon PowerShot G1 X Mark II|Adobe "
    "Standard|-0.50|-|133|100|2.01796651,1.71419322",
    "0x3740000|Zandrith Standard v2 (Canon M3)|Canon EOS M3|Adobe Standard|0.25|-|120|100|2.19229293,1.71780252",
    "0x3780000|Zandrith Standard v2 (Canon G7 X)|Canon PowerShot G7 X|Adobe "
    "Standard|0.05|-|133|100|2.18751979,1.72815633",
    "0x3840000|||Adobe Standard|0.25|-|120|100|1.99307346,1.61028671",
    "0x3850000|Zandrith Standard v2 (Canon G3 X)|Canon PowerShot G3 X|Adobe "
    "Standard|0.05|-|133|100|2.04837036,1.54059935",
    "0x3930000|Zandrith Standard v2 (Canon G9 X)|Canon PowerShot G9 X|Adobe "
    "Standard|0.05|-|133|100|2.12851715,1.73892987",
    "0x3940000|Zandrith Standard v2 (Canon M5)|Canon EOS M5|Adobe Standard|0.25|-|125|80|1.52444208,1.32710254",
    "0x3950000|Zandrith Standard v2 (Canon G5 X)|Canon PowerShot G5 X|Adobe "
    "Standard|0.05|-|133|100|2.17216659,1.69727075",
    "0x3970000|Zandrith Standard v2 (Canon G7 X Mark II)|Canon PowerShot G7 X Mark II|Adobe "
    "Standard|0.33|-|133|100|2.170825,1.75203073",
    "0x3980000|Zandrith Standard v2 (Canon M100)|Canon EOS M100|Adobe Standard|0.25|-|125|80|1.50384963,1.28314781",
    "0x4070000|Zandrith Standard v2 (Canon M6)|Canon EOS M6|Adobe Standard|0.25|-|125|80|1.50383317,1.28325284",
    "0x4100000|Zandrith Standard v2 (Canon G9 X Mark II)|Canon PowerShot G9 X Mark II|Adobe "
    "Standard|0.25|-|133|100|2.07039976,1.75291777",
    "0x4180000|Zandrith Standard v2 (Canon G1 X Mark III)|Canon PowerShot G1 X Mark III|Adobe "
    "Standard|0.25|-|125|80|1.50392509,1.28326702",
    "0x80000218|Zandrith Standard v2 (Canon 5D Mark II)|Canon EOS 5D Mark II|Adobe "
    "Standard|<100:-0.60;100-3200:0.40;3201-12800:0.46;>=12801:0.40|-|120|80|2.15134311,1.65726113",
    "0x80000250|Zandrith Standard v2 (Canon 7D)|Canon EOS 7D|Adobe "
    "Standard|<101:-0.21;>=101:0|<101:929000172;>=101:-|125|80|2.08990121,1.5107981",
    "0x80000269|Zandrith Standard v2 (Canon 1DX)|Canon EOS-1D X|Adobe "
    "Standard|<100:-1.00;100-51200:0;>=51201:0.12|-|130|75|1.92878377,1.3711375",
    "0x80000285|Zandrith Standard v2 (Canon 5D Mark III) wp02 wB 0R|Canon EOS 5D Mark III|Adobe "
    "Standard|<100:-0.75;100-25600:0.25;>=25601:0.36|-|120|80|2.00383854,1.58990002",
    "0x80000286|||Adobe Standard|<101:-0.34;>=101:0|<101:848166507;>=101:-|120|100|2.19728923,1.5752598",
    "0x80000287|||Adobe Standard|<101:-0.34;>=101:0|<101:848166507;>=101:-|125|80|2.12891054,1.54199195",
    "0x80000289|Zandrith Standard v2 (Canon 7D Mark II)|Canon EOS 7D Mark II|Adobe "
    "Standard|<101:-0.05;101-6400:0.15;6401-25600:0.17;>=25601:0.25|<101:933899558;>=101:-|120|80|1.96867132,1."
    "58987892",
    "0x80000301|||Adobe Standard|<101:-0.09;>=101:0.25|<101:848018132;>=101:-|120|100|2.13388085,1.54685056",
    "0x80000302|Zandrith Standard v2 (Canon 6D)|Canon EOS 6D|Adobe "
    "Standard|<100:-0.75;100-51199:0.25;>=51200:0.36|-|125|80|1.97652268,1.62499976",
    "0x80000325|Zandrith Standard v2 (Canon 70D)|Canon EOS 70D|Adobe "
    "Standard|<101:-0.09;>=101:0.25|<101:847983274;>=101:-|125|80|1.97652388,1.62500846",
    "0x80000326|Zandrith Standard v2 (Canon 700D)|Canon EOS 700D|Adobe "
    "Standard|<101:-0.09;>=101:0.25|<101:848018132;>=101:-|120|100|2.13377953,1.5468415",
    "0x80000327|||Adobe Standard|<101:-0.34;>=101:0|<101:848201334;>=101:-|125|100|2.19733024,1.57513869",
    "0x80000328|Zandrith Standard v2 (Canon 1DX Mark II)|Canon EOS-1D X Mark II|Adobe "
    "Standard|<100:-0.70;100:0.30;101-200:0.40;201-51200:0.42;>=51201:0.25|<102401:1040663181;102401-204800:1040668764;"
    ">=204801:1040663181|130|75|1.84861302,1.56545186",
    "0x80000346|Zandrith Standard v2 (Canon 100D)|Canon EOS 100D|Adobe "
    "Standard|<101:-0.09;>=101:0.25|<101:848018132;>=101:-|120|100|2.13369632,1.54693043",
    "0x80000347|Zandrith Standard v2 (Canon 760D)|Canon EOS 760D|Adobe "
    "Standard|<101:-0.16;>=101:0.20|<101:805575777;>=101:1038925830|120|100|2.19246459,1.71779633",
    "0x80000349|Zandrith Standard v2 (Canon 5D Mark IV) -B noWP|Canon EOS 5D Mark IV|Adobe "
    "Standard|<100:-0.87;100-199:0.13;200:0.18;201-51200:0.17;>=51201:0.06|<200:987880541;200:1020087672;201-51200:"
    "1013812428;>=51201:939002882|120|80|1.97133124,1.41367793",
    "0x80000350|Zandrith Standard v2 (Canon 80D)|Canon EOS 80D|Adobe "
    "Standard|<101:0;101-200:0.28;>=201:0.32|-|125|80|1.76849723,1.66504991",
    "0x80000382|Zandrith Standard v2 (Canon 5DS)|Canon EOS 5DS|Adobe "
    "Standard|<100:-1.08;100:0.17;>=101:0.25|<101:1015288542;>=101:-|120|80|2.14058471,1.68103552",
    "0x80000393|Zandrith Standard v2 (Canon 750D)|Canon EOS 750D|Adobe "
    "Standard|<101:-0.16;>=101:0.20|<101:805575777;>=101:1038925830|120|100|2.14254642,1.69815922",
    "0x80000401|Zandrith Standard v2 (Canon 5DS R)|Canon EOS 5DS R|Adobe "
    "Standard|<100:-1.08;100:0.17;>=101:0.25|<101:1015288542;>=101:-|120|80|2.15738678,1.68552244",
    "0x80000404|Zandrith Standard v2 (Canon 1300D)|Canon EOS 1300D|Adobe "
    "Standard|<101:-0.20;>=101:0.15|-|125|100|2.0439887,1.50194371",
    "0x80000405|Zandrith Standard v2 (Canon 800D)|Canon EOS 800D|Adobe "
    "Standard|<101:0;101-200:0.28;>=201:0.32|-|125|80|1.84865665,1.65716624",
    "0x80000406|Zandrith Standard v2 (Canon 6D Mark II)|Canon EOS 6D Mark II|Adobe "
    "Standard|<100:-0.75;>=100:0.25|-|125|80|2.06422806,1.65706873",
    "0x80000408|Zandrith Standard v2 (Canon 77D)|Canon EOS 77D|Adobe "
    "Standard|<101:0;101-200:0.28;>=201:0.32|-|125|80|1.80952215,1.66203964",
    "0x80000417|Zandrith Standard v2 (Canon 100D)|Canon EOS 100D|Adobe "
    "Standard|<101:0;101-200:0.28;>=201:0.32|-|125|80|1.82428122,1.68920267",
    "0x80000421|Zandrith Standard v2 (Canon R5)|Canon EOS R5|Adobe "
    "Standard|<100:-0.63;100-199:0.07;200-399:0.06;400-6399:-0.06;6400-51199:-0.16;>=51200:-0.17|<200:987880541;200-"
    "399:1020087672;400-51199:1013807864;>=51200:1013812428|120|80|1.98430347,1.46282756",
    "0x80000422|Zandrith Standard v2 (Canon 1500D)|Canon EOS 1500D|Adobe "
    "Standard|<101:-0.20;>=101:0.15|-|125|100|2.04387474,1.50189066",
    "0x80000424|Zandrith Standard v2 (Canon R)|Canon EOS R|Adobe Standard "
    "v2|<100:-0.47;100-199:0.38;200-399:0.43;400-6399:0.42;>=6400:0.17|<200:987880541;200-399:1020087672;400-6399:"
    "1013807864;>=6400:1013812428|120|80|1.98430347,1.46282756",
    "0x80000428|Zandrith Standard v2 (Canon 1D X Mark III)|Canon EOS-1D X Mark III|Adobe "
    "Standard|<100:-0.60;100-200:0.40;201-51200:0.23;>=51201:0.25|<102401:1040663181;102401-204800:1040668764;>=204801:"
    "1040663181|120|100|1.85542762,1.58310902",
    "0x80000432|Zandrith Standard v2 (Canon 1500D)|Canon EOS 1500D|Adobe "
    "Standard|<101:-0.12;>=101:0.23|<101:828803586;>=101:1056888647|125|80|-",
    "0x80000433|Zandrith Standard v2 (Canon RP)|Canon EOS RP|Adobe "
    "Standard|<100:-0.68;100-399:0.32;400-6399:0.30;>=6400:0.15|<100:950205023;100-399:987880541;400-6399:936968014;>="
    "6400:936977554|125|80|2.0235157,1.65921235",
    "0x80000435|Zandrith Standard v2 (Canon 850D)|Canon EOS 850D|Adobe "
    "Standard|<101:-0.46;101-159:-0.15;160:-0.62;161-200:-0.15;201-319:-0.16;320:-0.71;>=321:-0.16|<101:779198478;101-"
    "159:971066008;160:697265047;161-200:971066008;201-319:959590388;320:655160533;>=321:959590388|125|120|1.82513225,"
    "1.62298489",
    "0x80000436|Zandrith Standard v2 (Canon 250D)|Canon EOS 250D|Adobe "
    "Standard|<101:-0.12;101-200:0.20;>=201:0.18|<101:750530179;101-200:935338512;>=201:920499931|125|100|1.82513225,1."
    "62298489",
    "0x80000437|Zandrith Standard v2 (Canon 90D)|Canon EOS 90D|Adobe "
    "Standard|<101:0.16;101-200:0.23;>=201:0.20|<101:847249408;101-200:889463048;>=201:869718894|125|80|1.75677669,1."
    "59960926",
    "0x80000453|Zandrith Standard v2 (Canon R6)|Canon EOS R6|Adobe "
    "Standard|<100:-0.53;100-199:0.37;200-399:0.46;400-51199:0.19;>=51200:0.27|<200:987880541;200-399:1020087672;400-"
    "51199:1013807864;>=51200:1013812428|120|80|1.98430347,1.46282756",
};
