var ZorVaneLang_de_ch={};
